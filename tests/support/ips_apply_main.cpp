// ips-apply PATCH FILE: applies an IPS (or SPI) patch to FILE in place. A
// test and demo tool only; applying patches is not the programs' job.
#include <cstdio>

#include "ips_apply.hpp"
#include "temp_dir.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ips-apply PATCH FILE\n");
        return 2;
    }
    std::string target = testing_support::read_file(argv[2]);
    if (!testing_support::apply_ips(testing_support::read_file(argv[1]), target)) {
        std::fprintf(stderr, "ips-apply: %s is not a complete IPS patch\n", argv[1]);
        return 1;
    }
    testing_support::write_file(argv[2], target);
    return 0;
}
