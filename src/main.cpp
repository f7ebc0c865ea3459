/*
 * Starts in reader mode when the arguments ask for it, otherwise runs the application.
 */
#include "lib.hpp"
#include "pdf_worker/pdf_worker.hpp"

int main(int argc, char** argv) {
    if (auto status = velnor::pdf_worker::run_if_reader(argc, argv)) return *status;
    return velnor::run(argc, argv);
}
