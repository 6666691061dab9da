// Parcel throughput and the cost of its printed rendering.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <ovix/parcel.h>
#include <ovix/text_output.h>

namespace {

constexpr int kWords = 1024;

void BM_ParcelWriteInt32(benchmark::State& state) {
  // The parcel is built inside the loop, so each iteration also pays for allocation and growth
  // from empty.
  for (auto _ : state) {
    ovix::Parcel parcel;
    for (int i = 0; i < kWords; ++i) {
      if (parcel.writeInt32(i) != ovix::kOk) state.SkipWithError("a write failed");
    }
    // Keeps the compiler from dropping the writes as unused.
    benchmark::DoNotOptimize(parcel.data());
  }
  // Each iteration writes 1024 × 4 = 4096 bytes.
  state.SetBytesProcessed(state.iterations() * kWords * 4);
}
BENCHMARK(BM_ParcelWriteInt32);

void BM_ParcelReadInt32(benchmark::State& state) {
  // The parcel is filled once, outside the timed loop. Each iteration rewinds it and reads every
  // word back.
  ovix::Parcel parcel;
  for (int i = 0; i < kWords; ++i) {
    if (parcel.writeInt32(i) != ovix::kOk) state.SkipWithError("a write failed");
  }
  for (auto _ : state) {
    parcel.setDataPosition(0);
    int32_t sum = 0;
    // The sum of 0..1023 is 523776 each pass, which fits in int32.
    for (int i = 0; i < kWords; ++i) sum += parcel.readInt32();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kWords * 4);
}
BENCHMARK(BM_ParcelReadInt32);

const ovix::String16 kName("ovix.demo.IActivityManager.someLongerServiceName");

void BM_ParcelWriteString16(benchmark::State& state) {
  for (auto _ : state) {
    ovix::Parcel parcel;
    for (int i = 0; i < 64; ++i) {
      if (parcel.writeString16(kName) != ovix::kOk) state.SkipWithError("a write failed");
    }
    benchmark::DoNotOptimize(parcel.data());
    // Counts the parcel's real size, so any length prefix or padding the parcel adds is included.
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(parcel.dataSize()));
  }
}
BENCHMARK(BM_ParcelWriteString16);

void BM_ParcelReadString16(benchmark::State& state) {
  ovix::Parcel parcel;
  for (int i = 0; i < 64; ++i) {
    if (parcel.writeString16(kName) != ovix::kOk) state.SkipWithError("a write failed");
  }
  for (auto _ : state) {
    parcel.setDataPosition(0);
    for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(parcel.readString16());
  }
  // The same parcel is reread in every iteration, so its size is counted per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(parcel.dataSize()));
}
BENCHMARK(BM_ParcelReadString16);

void BM_ParcelPrint(benchmark::State& state) {
  ovix::Parcel parcel;
  // range(0) is in bytes: Arg(16) writes 4 words and Arg(4096) writes 1024.
  for (int i = 0; i < state.range(0) / 4; ++i) {
    if (parcel.writeInt32(0x00690068 + i) != ovix::kOk) state.SkipWithError("a write failed");
  }
  // Writing to /dev/null leaves only the rendering and the write calls to measure.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ovix::TextOutput out(null, /*buffered=*/true);
  for (auto _ : state) {
    parcel.print(out);
    // Flushing inside the loop keeps the buffered write within the timed part.
    out.flush();
  }
  ::close(null);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParcelPrint)->Arg(16)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
