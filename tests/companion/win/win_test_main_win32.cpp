// The tests' entry: a wide wmain (the programs link with -municode), so arguments such as
// a filter with non-ASCII names arrive whole.
#include <gtest/gtest.h>

int wmain(int argc, wchar_t** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
