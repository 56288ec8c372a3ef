// main() of the engine test executables that run one slice of a shared test
// source (AMBREL_TEST_FILTER), so ctest can spread the slices over the cores.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(filter) == "*") GTEST_FLAG_SET(filter, AMBREL_TEST_FILTER);
    return RUN_ALL_TESTS();
}
