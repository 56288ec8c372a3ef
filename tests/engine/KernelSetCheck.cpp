// Golden runs under AMBREL_KERNELS=<set> test that set: skipped on a CPU that cannot run
// it, failed when it can but another set is in use.
#include "kernels/Kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

class KernelSetEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* want = std::getenv("AMBREL_KERNELS");
        if (!want) return;
        const auto sets = ambrel::kernels::availableKernelSets();
        if (std::find(sets.begin(), sets.end(), want) == sets.end())
            GTEST_SKIP() << "this CPU cannot run the " << want << " kernel set";
        ASSERT_STREQ(ambrel::kernels::activeKernelSet(), want);
    }
};

const auto* const kKernelSetEnvironment = ::testing::AddGlobalTestEnvironment(new KernelSetEnvironment);

} // namespace
