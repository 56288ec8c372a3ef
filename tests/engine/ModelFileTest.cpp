// ModelFile: every generated model loads with the right header and vocabulary;
// every kind of damaged file is rejected with an error that says what is wrong.
#include "TestSupport.h"

#include "ambrel/Error.h"
#include "src/Tokenizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

using namespace ambrel;
using namespace ambrel::test;

namespace {

// A file that cannot be opened yields an empty vector rather than an error.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Both read and write a 32-bit integer in host byte order with no bounds check, so the offset must
// leave four bytes inside the buffer.
int32_t rd(const std::vector<uint8_t>& b, size_t at) {
    int32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
void wr(std::vector<uint8_t>& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }

// Section boundaries of a file, found independently of the reader under test.
struct Layout {
    // Byte offsets: the header starts at 4 after the magic, the two filter dimensions sit at 48
    // and 52, vocab is where the token count is, and tensors is where the first record starts.
    size_t header = 4, filters = 48, vocab = 0, tensors = 0;
    // Offsets of a record's header, its name, its data, and the byte just past its data.
    struct Record {
        size_t start, name, data, end;
    };
    std::vector<Record> records;
};

// Walks the file with its own arithmetic: rows times columns of 4-byte filter values after offset
// 56, then a token count and, per token, a 4-byte length and that many bytes, then records up to
// the end of the buffer; it assumes an intact file.
Layout layoutOf(const std::vector<uint8_t>& b) {
    Layout l;
    const size_t nFilter = static_cast<size_t>(rd(b, 48)) * static_cast<size_t>(rd(b, 52));
    l.vocab = 56 + 4 * nFilter;
    size_t p = l.vocab + 4;
    // For two tokens of lengths 3 and 5, p goes from vocab + 4 to vocab + 4 + 7 + 9 = vocab + 20.
    for (int32_t i = 0, n = rd(b, l.vocab); i < n; ++i) p += 4 + static_cast<size_t>(rd(b, p));
    l.tensors = p;
    while (p < b.size()) {
        Layout::Record r{};
        r.start = p;
        // A record header is dimension count, name length and type, then one 4-byte size per
        // dimension, then the name, then the data.
        const int32_t nDims = rd(b, p), nameLen = rd(b, p + 4), type = rd(b, p + 8);
        int64_t nel = 1;
        for (int d = 0; d < nDims; ++d) nel *= rd(b, p + 12 + 4 * static_cast<size_t>(d));
        r.name = p + 12 + 4 * static_cast<size_t>(nDims);
        r.data = r.name + static_cast<size_t>(nameLen);
        // Elements per block and bytes per block for each type; data size is elements / block size
        // × block bytes, so a type 2 tensor of 64 elements takes 64 / 32 × 18 = 36 bytes; an
        // unlisted type makes at throw.
        const std::map<int32_t, std::pair<int, int>> sizes{
            {0, {1, 4}}, {1, {1, 2}}, {2, {32, 18}}, {6, {32, 22}}, {8, {32, 34}}};
        const auto [bs, bb] = sizes.at(type);
        r.end = r.data + static_cast<size_t>(nel / bs * bb);
        l.records.push_back(r);
        p = r.end;
    }
    return l;
}

// Every model in models.json must match its tensor count and file size; names containing v3 expect
// 128 mel bands and others 80, the filter bank holds nMels × 201 values, and token 220 must decode
// to a space.
TEST(ModelFile, GeneratedModelsLoad) {
    for (const auto& m : readJson(goldenDir() + "/models.json")) {
        const std::string file = m["file"].get<std::string>();
        auto f = ModelFile::open(modelsDir() + "/" + file);
        EXPECT_EQ(f->tensors().size(), m["tensors"].get<size_t>()) << file;
        EXPECT_EQ(f->fileSize(), m["bytes"].get<size_t>()) << file;
        const Hparams& hp = f->hparams();
        const bool v3 = file.find("v3") != std::string::npos;
        EXPECT_EQ(hp.nMels, v3 ? 128 : 80) << file;
        EXPECT_EQ(f->melFilters().size(), static_cast<size_t>(hp.nMels) * 201) << file;
        const Tokenizer tok(f->vocab(), hp.nVocab);
        EXPECT_EQ(tok.bytes(220), " ") << file;
    }
}

// Going from 51864 to 51865 shifts every special id by one; going to 51866 keeps eot and sot but
// adds a hundredth language, shifting translate and the ids after it by one more; beg + 1500 must
// display as timestamp 1500.
TEST(ModelFile, SpecialTokensFollowTheVocabularySize) {
    const struct {
        int32_t nVocab, eot, sot, translate, transcribe, notimestamps, beg;
        int languages;
    } cases[] = {{51864, 50256, 50257, 50357, 50358, 50362, 50363, 99},
                 {51865, 50257, 50258, 50358, 50359, 50363, 50364, 99},
                 {51866, 50257, 50258, 50359, 50360, 50364, 50365, 100}};
    for (const auto& c : cases) {
        const Tokenizer t({}, c.nVocab);
        EXPECT_EQ(t.special().eot, c.eot);
        EXPECT_EQ(t.special().sot, c.sot);
        EXPECT_EQ(t.special().translate, c.translate);
        EXPECT_EQ(t.special().transcribe, c.transcribe);
        EXPECT_EQ(t.special().notimestamps, c.notimestamps);
        EXPECT_EQ(t.special().beg, c.beg);
        EXPECT_EQ(t.numLanguages(), c.languages);
        EXPECT_EQ(t.display(c.beg + 1500), "[_TT_1500]");
    }
    EXPECT_EQ(Tokenizer::languageTableSize(), 100);
    EXPECT_EQ(Tokenizer::languageIndex("de"), 2);
    EXPECT_EQ(Tokenizer::languageIndex("yue"), 99);
}

// One damaged copy of the q4_0 micro model per case.
struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&, const Layout&)> apply;
    const char* expect; // part of the error message
};

class BadModelFiles : public ::testing::Test {
protected:
    // The undamaged file is read and laid out once for the whole suite; every case works on its
    // own copy, so the shared bytes stay intact.
    static void SetUpTestSuite() {
        good = new std::vector<uint8_t>(readFile(modelPath("micro.en-q4_0")));
        layout = new Layout(layoutOf(*good));
    }
    static void TearDownTestSuite() {
        delete good;
        delete layout;
    }
    static std::vector<uint8_t>* good;
    static Layout* layout;

    // A parse must throw Error whose message names the label "bad.bin" and contains the expected
    // fragment; returning normally counts as a failure.
    static void expectRejected(const std::vector<uint8_t>& bytes, const std::string& what, const std::string& expect) {
        try {
            ModelFile::parse(bytes.data(), bytes.size(), "bad.bin");
            ADD_FAILURE() << what << ": accepted";
        } catch (const Error& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find("bad.bin"), std::string::npos) << what << ": " << msg;
            EXPECT_NE(msg.find(expect), std::string::npos) << what << ": " << msg;
        }
    }
};
std::vector<uint8_t>* BadModelFiles::good = nullptr;
Layout* BadModelFiles::layout = nullptr;

// The baseline must be accepted, or the rejections below would prove nothing.
TEST_F(BadModelFiles, TheUndamagedFileLoads) { EXPECT_NO_THROW(ModelFile::parse(good->data(), good->size())); }

TEST_F(BadModelFiles, TruncatedAtEverySectionBoundary) {
    const Layout& l = *layout;
    std::vector<std::pair<std::string, size_t>> cuts = {{"empty", 0},
                                                        {"inside the magic", 2},
                                                        {"after the magic", 4},
                                                        {"inside the header", 20},
                                                        {"after the header", 48},
                                                        {"after the filter dims", 56},
                                                        {"inside the filters", 1000},
                                                        {"after the filters", l.vocab},
                                                        {"inside the vocabulary", l.vocab + 1000},
                                                        {"after the vocabulary", l.tensors},
                                                        {"one byte short", good->size() - 1}};
    // Every eleventh record is cut four ways: six bytes into its header, at its name, at its data
    // and halfway through its data.
    for (size_t i = 0; i < l.records.size(); i += 11) { // a spread of tensor records
        const auto& r = l.records[i];
        cuts.push_back({"inside record " + std::to_string(i) + " header", r.start + 6});
        cuts.push_back({"before record " + std::to_string(i) + " name", r.name});
        cuts.push_back({"before record " + std::to_string(i) + " data", r.data});
        cuts.push_back({"inside record " + std::to_string(i) + " data", r.data + (r.end - r.data) / 2});
    }
    cuts.push_back({"before the last record", l.records.back().start});
    for (const auto& [what, at] : cuts) {
        const std::vector<uint8_t> cut(good->begin(), good->begin() + static_cast<long>(at));
        // Under 4 bytes the magic itself is incomplete; ending exactly where records begin means
        // no tensors; ending just before the last record leaves well-formed records but one tensor
        // short; every other cut is a truncation.
        std::string expect = "truncated";
        if (at < 4) expect = "too short";
        else if (at == l.tensors) expect = "no tensors";
        else if (at == l.records.back().start) expect = "incomplete";
        expectRejected(cut, what, expect);
    }
}

TEST_F(BadModelFiles, DamagedContentsAreNamed) {
    const Layout& l = *layout;
    const size_t first = l.records.front().start;
    // Each case patches one thing in a fresh copy: header fields by fixed offset, vocabulary
    // fields through the layout, or the first record at offset first, and expect is a fragment the
    // error must contain.
    const Damage cases[] = {
        {"wrong magic", [](auto& b, auto&) { b[0] = 'X'; }, "bad magic"},
        {"negative state", [](auto& b, auto&) { wr(b, 12, -64); }, "n_audio_state = -64"},
        {"huge vocabulary", [](auto& b, auto&) { wr(b, 4, 1 << 30); }, "n_vocab"},
        {"huge text context", [](auto& b, auto&) { wr(b, 24, 0x7fffffff); }, "n_text_ctx"},
        {"zero heads", [](auto& b, auto&) { wr(b, 16, 0); }, "n_audio_head"},
        {"heads not dividing the state", [](auto& b, auto&) { wr(b, 16, 3); }, "multiple of n_audio_head"},
        {"text and audio width differ", [](auto& b, auto&) { wr(b, 28, 32); }, "differs from n_audio_state"},
        {"mel count differs from filters", [](auto& b, auto&) { wr(b, 40, 128); }, "n_mel"},
        {"k-quant ftype", [](auto& b, auto&) { wr(b, 44, 2012); }, "not supported"},
        {"unknown ftype", [](auto& b, auto&) { wr(b, 44, 5); }, "ftype"},
        {"negative token count", [](auto& b, const Layout& l) { wr(b, l.vocab, -1); }, "vocabulary has -1 tokens"},
        {"huge token length", [](auto& b, const Layout& l) { wr(b, l.vocab + 4, 0x40000000); }, "length"},
        {"unknown tensor", [first](auto& b, const Layout& l) { b[l.records.front().name] ^= 0x20; }, "unknown tensor"},
        {"zero dimensions", [first](auto& b, auto&) { wr(b, first, 0); }, "n_dims = 0"},
        {"five dimensions", [first](auto& b, auto&) { wr(b, first, 5); }, "n_dims = 5"},
        {"negative name length", [first](auto& b, auto&) { wr(b, first + 4, -5); }, "name length"},
        {"wrong shape", [first](auto& b, auto&) { wr(b, first + 12, rd(b, first + 12) + 1); }, "has shape"},
        {"negative dimension", [first](auto& b, auto&) { wr(b, first + 12, -1); }, "dimension -1"},
        {"wrong type", [first](auto& b, auto&) { wr(b, first + 8, 1); }, "has type 1 (f16)"},
        {"unknown type", [first](auto& b, auto&) { wr(b, first + 8, 99); }, "has type 99"},
        {"trailing bytes",
         [](auto& b, auto&) {
             // Five stray bytes after the last record, which the message must count.
             b.insert(b.end(), {1, 2, 3, 4, 5});
         },
         "5 trailing bytes"},
        {"trailing zero record", [](auto& b, auto&) { b.insert(b.end(), 64, 0); }, "n_dims = 0"},
        {"duplicate tensor",
         [](auto& b, const Layout& l) {
             // A byte-for-byte copy of the last record appended at the end is well formed but
             // names one tensor twice.
             const auto& r = l.records.back();
             const std::vector<uint8_t> copy(b.begin() + static_cast<long>(r.start),
                                             b.begin() + static_cast<long>(r.end));
             b.insert(b.end(), copy.begin(), copy.end());
         },
         "duplicate tensor"},
        {"missing tensor",
         [](auto& b, const Layout& l) {
             // Erasing record 5 leaves every other record intact, so the file parses but lacks one
             // tensor.
             const auto& r = l.records[5];
             b.erase(b.begin() + static_cast<long>(r.start), b.begin() + static_cast<long>(r.end));
         },
         "1 tensor(s) missing"},
        {"no tensors", [](auto& b, const Layout& l) { b.resize(l.tensors); }, "no tensors"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b = *good;
        c.apply(b, l);
        expectRejected(b, c.name, c.expect);
    }
}

// A path that does not exist and a directory must both make open throw Error.
TEST_F(BadModelFiles, UnreadablePathsFail) {
    EXPECT_THROW(ModelFile::open("/nonexistent/model.bin"), Error);
    EXPECT_THROW(ModelFile::open("/tmp"), Error);
}

} // namespace
