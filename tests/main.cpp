// The test program's entry: the tests, or a document reader when the code under test starts one.
#include <gtest/gtest.h>

#include "pdf_worker/pdf_worker.hpp"

int main(int argc, char** argv) {
    if (auto status = velnor::pdf_worker::run_if_reader(argc, argv)) return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
