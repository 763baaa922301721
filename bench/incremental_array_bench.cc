// Applying one step's churn of active persons to the person manager's array:
// 1,000,000 elements, 10,000 removed and 10,000 added per step.
//
// Steady state without restore work: the elements removed in one step are the
// ones added in the next. Removals are picked at spread-out positions so that
// they touch memory the way persons leaving all over a city would.

#include <deque>
#include <vector>

#include <benchmark/benchmark.h>

#include "geometry/incremental_array.h"

namespace veloria::container {
namespace {

struct Person : IncrementalItemBase {
  double payload[6] = {};
};

constexpr int kSize = 1'000'000;
constexpr int kChurn = 10'000;

class ChurnedArray {
 public:
  ChurnedArray() : persons_(kSize + kChurn) {
    for (int i = 0; i < kSize; ++i) array_.Add(&persons_[i]);
    array_.Prepare();
    for (int i = kSize; i < kSize + kChurn; ++i) outside_.push_back(&persons_[i]);
  }

  // Buffers one step's removals and additions, as the workers would.
  void Buffer() {
    const std::vector<Person*>& data = array_.Data();
    const int stride = kSize / kChurn;
    offset_ = (offset_ + 37) % stride;
    removed_.clear();
    for (int i = 0; i < kChurn; ++i) {
      Person* p = data[offset_ + i * stride];
      array_.Remove(p);
      removed_.push_back(p);
    }
    for (Person* p : outside_) array_.Add(p);
    outside_.swap(removed_);
  }

  IncrementalArray<Person*>& array() { return array_; }

 private:
  std::deque<Person> persons_;
  IncrementalArray<Person*> array_;
  std::vector<Person*> outside_;
  std::vector<Person*> removed_;
  int offset_ = 0;
};

void CheckIndexed(benchmark::State& state, IncrementalArray<Person*>& array) {
  const std::vector<Person*>& data = array.Data();
  for (int i = 0; i < array.Len(); ++i) {
    if (data[i]->Index() != i) {
      state.SkipWithError("element not at its index");
      return;
    }
  }
}

// Prepare alone; the buffering is excluded from the timing.
void BM_IncrementalArrayPrepare(benchmark::State& state) {
  ChurnedArray churned;
  for (auto _ : state) {
    state.PauseTiming();
    churned.Buffer();
    state.ResumeTiming();
    churned.array().Prepare();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kChurn);
  CheckIndexed(state, churned.array());
}
BENCHMARK(BM_IncrementalArrayPrepare)->Unit(benchmark::kMicrosecond);

// The whole step on one thread: the locked Add/Remove calls plus Prepare.
void BM_IncrementalArrayChurnStep(benchmark::State& state) {
  ChurnedArray churned;
  for (auto _ : state) {
    churned.Buffer();
    churned.array().Prepare();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kChurn);
  CheckIndexed(state, churned.array());
}
BENCHMARK(BM_IncrementalArrayChurnStep)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veloria::container
