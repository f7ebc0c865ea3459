#include "lib.hpp"

int main(int argc, char** argv) { return velnor::run(argc, argv); }
