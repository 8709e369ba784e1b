// ips-apply [--stop-at-marker] PATCH FILE: applies an IPS (or SPI) patch to
// FILE in place. A test and demo tool only; applying patches is not the
// programs' job. Like common patchers it cuts FILE to a length of exactly
// three bytes after the "EOF" marker; --stop-at-marker reads nothing after
// the marker, like the patchers that do not know that length.
#include <cstdio>
#include <cstring>

#include "ips_apply.hpp"
#include "temp_dir.hpp"

int main(int argc, char** argv) {
    auto after = testing_support::AfterMarker::cut_to_length;
    if (argc == 4 && std::strcmp(argv[1], "--stop-at-marker") == 0) {
        after = testing_support::AfterMarker::ignore;
        argv++;
        argc--;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: ips-apply [--stop-at-marker] PATCH FILE\n");
        return 2;
    }
    std::string target = testing_support::read_file(argv[2]);
    if (!testing_support::apply_ips(testing_support::read_file(argv[1]), target, after)) {
        std::fprintf(stderr, "ips-apply: %s is not a complete IPS patch\n", argv[1]);
        return 1;
    }
    testing_support::write_file(argv[2], target);
    return 0;
}
