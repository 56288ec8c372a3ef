// murlo-transcribe: the Ambrel engine on the command line.
//
//   murlo-transcribe -m MODEL_FILE|MODEL_ID [-l LANG] [-t THREADS] [--no-timestamps]
//                    [--no-fallback] [--max-tokens N] [--json] AUDIO...
#include "ModelLocator.h"
#include "ambrel/Engine.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Writes to standard output for -h and to standard error when the arguments are wrong.
void usage(std::ostream& o) {
    o << "usage: murlo-transcribe -m MODEL_FILE|MODEL_ID [-l LANG] [-t THREADS] [--no-timestamps] [--no-fallback]\n"
         "                        [--max-tokens N] [--json] AUDIO...\n"
         "  -m MODEL_FILE    ggml Whisper model file (or a folder holding one ggml-*.bin)\n"
         "  -m MODEL_ID      a model such as base.en, from Murlo's model cache (downloaded if missing;\n"
         "                   HF_ENDPOINT chooses the hub)\n"
         "  -l LANG          language code, or \"auto\" to detect (multilingual models; default auto)\n"
         "  -t THREADS       worker threads (default min(4, cores))\n"
         "  --no-timestamps  decode without timestamp tokens\n"
         "  --no-fallback    no temperature fallback (greedy only)\n"
         "  --max-tokens N   at most N tokens per 30 s window (0 = no limit)\n"
         "  --json           one JSON object per file on standard output\n"
         "  -v               log engine progress to standard error\n";
}

std::string jsonString(const std::string& s) {
    std::string o = "\"";
    // The text is raw token bytes; invalid UTF-8 becomes U+FFFD so the output stays valid JSON.
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                o += "\\\"";
                break;
            case '\\':
                o += "\\\\";
                break;
            case '\n':
                o += "\\n";
                break;
            case '\r':
                o += "\\r";
                break;
            case '\t':
                o += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    o += b;
                } else {
                    o += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        // The lead byte's high bits give the length. Stray continuation bytes and bytes of 0xF8 or
        // above leave len at 0, which fails below.
        int len = 0;
        uint32_t cp = 0;
        if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        }
        // A sequence cut short by the end of the string fails here.
        bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((cc & 0xc0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3f);
        }
        // Rejects overlong forms, code points above U+10FFFF and surrogates. For example, C0 80
        // decodes to 0 with length 2, which is overlong and so is rejected.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)))
            ok = false;
        if (ok) {
            o.append(s, i, static_cast<size_t>(len));
            i += static_cast<size_t>(len);
        } else {
            // Only the lead byte is skipped. Its continuation bytes then fail on their own, so a
            // bad three-byte sequence can yield up to three U+FFFD.
            o += "\xef\xbf\xbd";
            ++i;
        }
    }
    return o + "\"";
}

std::string toJson(const ambrel::TranscriptionResult& r, const std::string& file) {
    std::ostringstream o;
    o << "{\"file\": " << jsonString(file) << ", \"text\": " << jsonString(r.text)
      << ", \"language\": " << jsonString(r.language) << ", \"segments\": [";
    for (size_t i = 0; i < r.segments.size(); ++i) {
        const auto& s = r.segments[i];
        if (i) o << ", ";
        o << "{\"t0\": " << s.t0 << ", \"t1\": " << s.t1 << ", \"text\": " << jsonString(s.text) << ", \"tokens\": [";
        for (size_t k = 0; k < s.tokens.size(); ++k) o << (k ? ", " : "") << s.tokens[k];
        o << "]}";
    }
    // Set only after the segments are written, so t0 and t1 keep the default format and only the
    // timings get three decimals.
    o.setf(std::ios::fixed);
    o.precision(3);
    o << "], \"timings\": {\"load\": " << r.timings.loadMs << ", \"audio\": " << r.timings.audioMs
      << ", \"mel\": " << r.timings.melMs << ", \"encode\": " << r.timings.encodeMs
      << ", \"decode\": " << r.timings.decodeMs << ", \"decoder_calls\": " << r.timings.decoderCalls
      << ", \"encoder_calls\": " << r.timings.encoderCalls << "}}";
    return o.str();
}

bool parseInt(const std::string& s, int& v) {
    char* end = nullptr;
    const long x = std::strtol(s.c_str(), &end, 10);
    // Requires the whole string to be decimal digits, in the range 0 to 1000000. strtol still
    // skips leading whitespace and accepts a plus sign.
    if (s.empty() || *end != '\0' || x < 0 || x > 1000000) return false;
    v = static_cast<int>(x);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string model;
    ambrel::DecodingOptions opt;
    int threads = 0;
    bool json = false, verbose = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument as the option's value, or exits with status 2 when the
        // option is last.
        auto next = [&](std::string& v) {
            if (i + 1 >= argc) {
                std::cerr << "murlo-transcribe: " << a << " needs a value\n";
                std::exit(2);
            }
            v = argv[++i];
        };
        std::string v;
        if (a == "-m") next(model);
        else if (a == "-l") next(opt.language);
        else if (a == "-t") {
            next(v);
            // -t must be at least 1. Without -t, threads stays 0 and goes to the engine as is.
            if (!parseInt(v, threads) || threads < 1) {
                std::cerr << "murlo-transcribe: bad thread count '" << v << "'\n";
                return 2;
            }
        } else if (a == "--no-timestamps") opt.noTimestamps = true;
        else if (a == "--no-fallback") opt.temperatureInc = 0.f;
        else if (a == "--max-tokens") {
            next(v);
            // Accepts 0, which the usage text describes as no limit.
            if (!parseInt(v, opt.maxTokens)) {
                std::cerr << "murlo-transcribe: bad token count '" << v << "'\n";
                return 2;
            }
        } else if (a == "--json") json = true;
        else if (a == "-v") verbose = true;
        else if (a == "-h" || a == "--help") {
            usage(std::cout);
            return 0;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::cerr << "murlo-transcribe: unknown option '" << a << "'\n";
            usage(std::cerr);
            return 2;
        } else files.push_back(a);
    }
    // A model and at least one audio file are both required, otherwise the exit status is 2.
    if (model.empty() || files.empty()) {
        usage(std::cerr);
        return 2;
    }
    std::unique_ptr<ambrel::Engine> engine;
    try {
        ambrel::EngineConfig cfg;
        // May download the model before the engine exists. Any failure here, in locating or in
        // creating, exits with status 1.
        cfg.modelFolder = locateModel(model);
        cfg.threads = threads;
        cfg.verbose = verbose;
        // The log level is always debug. How much is shown is governed separately by verbose.
        cfg.logLevel = ambrel::LogLevel::debug;
        engine = ambrel::Engine::create(cfg);
    } catch (const std::exception& e) {
        std::cerr << "murlo-transcribe: " << e.what() << "\n";
        return 1;
    }
    int status = 0;
    for (const auto& f : files) {
        try {
            const auto results = engine->transcribe(f, opt);
            const auto& r = results.front();
            if (json) {
                std::cout << toJson(r, f) << std::endl;
            } else {
                for (const auto& s : r.segments) {
                    char buf[64];
                    // The segment times are divided by 100 for display, so 1234 prints as 12.34.
                    std::snprintf(buf, sizeof buf, "[%8.2f --> %8.2f] ", s.t0 / 100.0, s.t1 / 100.0);
                    std::cout << buf << s.text << "\n";
                }
                std::cout.flush();
            }
        } catch (const std::exception& e) {
            std::cerr << "murlo-transcribe: " << f << ": " << e.what() << "\n";
            // A failing file is reported and skipped. The others are still transcribed, and the
            // exit status becomes 1.
            status = 1;
        }
    }
    return status;
}
