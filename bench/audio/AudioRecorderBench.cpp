// Costs of the recorder at 48 kHz stereo in 4096-frame buffers: the capture thread's share,
// the buffer queue's share (against the 85 ms each buffer lasts), and a full 60-second snapshot.

#include "Models/AppSettings.h"
#include "Services/AudioRecorderService.h"
#include "fakes/ScriptedCaptureEngine.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

namespace {

const AudioFormat stereo48k{48000.0, 2, SampleFormat::float32};
constexpr double bufferSeconds = 4096.0 / 48000.0;

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + now.tv_nsec / 1e9;
}

std::shared_ptr<PcmBuffer> speechLikeBuffer()
{
    auto buffer = PcmBuffer::create(stereo48k, 4096);
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < 4096; ++i)
            buffer->floatChannelData()[c][i] = 0.3f * float(std::sin(i * 0.05 + c));
    buffer->setFrameLength(4096);
    return buffer;
}

// A recorder on a scripted engine that counts the buffers its queue has handled (one level
// update each).
struct Recorder {
    Recorder()
    {
        auto scripted = std::make_unique<ScriptedCaptureEngine>();
        scripted->format = stereo48k;
        engine = scripted.get();
        service = std::make_unique<AudioRecorderService>(std::move(scripted));
        QObject::connect(service.get(), &AudioRecorderService::audioLevelChanged, [this] { ++handled; });
        service->startRecording();
    }
    ~Recorder()
    {
        auto stop = [this]() -> QCoro::Task<QString> { co_return co_await service->stopRecording(); };
        service->cleanupTemporaryFiles(QCoro::waitFor(stop()));
    }
    void waitUntilHandled(int64_t count)
    {
        while (handled < count)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }

    ScriptedCaptureEngine* engine;
    std::unique_ptr<AudioRecorderService> service;
    int64_t handled = 0;
};

void captureThreadPerBuffer(benchmark::State& state)
{
    // Steady state: the window is full, and the queue keeps up, as it does with a real device
    // (one buffer per 85 ms), so each copy reuses the memory of the buffer the window let go.
    Recorder recorder;
    const auto buffer = speechLikeBuffer();
    for (int i = 0; i < 703; ++i)
        recorder.engine->deliver(*buffer);
    recorder.waitUntilHandled(703);
    // Other processes share the machine: the median of the thread's own CPU time is the figure.
    std::vector<double> cpuMicroseconds;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = threadCpuSeconds();
        recorder.engine->deliver(*buffer);
        cpuMicroseconds.push_back((threadCpuSeconds() - cpuBefore) * 1e6);
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        recorder.waitUntilHandled(recorder.handled + 1);
    }
    std::sort(cpuMicroseconds.begin(), cpuMicroseconds.end());
    state.counters["cpu_us_median"] = cpuMicroseconds[cpuMicroseconds.size() / 2];
    state.counters["cpu_us_p99"] = cpuMicroseconds[cpuMicroseconds.size() * 99 / 100];
}
BENCHMARK(captureThreadPerBuffer)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void bufferQueuePerBuffer(benchmark::State& state)
{
    AppSettings::shared().setInputGain(1.5);  // the gain pass runs too
    Recorder recorder;
    const auto buffer = speechLikeBuffer();
    constexpr int batch = 100;
    double seconds = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < batch; ++i)
            recorder.engine->deliver(*buffer);
        recorder.waitUntilHandled(recorder.handled + batch);
        const double elapsed = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(elapsed / batch);
        seconds += elapsed;
    }
    state.counters["percent_of_real_time"] = 100.0 * seconds / (double(state.iterations()) * batch) / bufferSeconds;
    AppSettings::shared().setInputGain(1.0);
}
BENCHMARK(bufferQueuePerBuffer)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

void sixtySecondSnapshot(benchmark::State& state)
{
    Recorder recorder;
    const auto buffer = speechLikeBuffer();
    for (int i = 0; i < 703; ++i)
        recorder.engine->deliver(*buffer);
    recorder.waitUntilHandled(703);
    for (auto _ : state) {
        auto snapshot = [&recorder]() -> QCoro::Task<std::optional<QString>> {
            co_return co_await recorder.service->getCurrentAudioSnapshot();
        };
        const std::optional<QString> location = QCoro::waitFor(snapshot());
        state.PauseTiming();
        if (!location)
            state.SkipWithError("no snapshot");
        else
            QFile::remove(*location);
        state.ResumeTiming();
    }
}
BENCHMARK(sixtySecondSnapshot)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char* argv[])
{
    // Preferences and temporary files go to a private folder, never the user's.
    QTemporaryDir home;
    const QByteArray root = home.path().toUtf8();
    qputenv("HOME", root);
    qputenv("XDG_CONFIG_HOME", root + "/.config");
    qputenv("XDG_RUNTIME_DIR", root);
    qputenv("XDG_CACHE_HOME", root + "/.cache");
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
