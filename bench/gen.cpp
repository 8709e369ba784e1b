// bench_gen: writes the inputs of one benchmark case, and the SPI patch that
// kelvorn must make of them, from a seed. Nothing it writes is kept in the
// repository; the same arguments always give the same bytes.
//
//   bench_gen worst   LENGTH SEED DIR   records of 65,535 bytes back to back
//                                       from offset 0; the last one reaches
//                                       past the end and is clipped
//   bench_gen sparse  LENGTH SEED DIR   eight 16-byte records spread evenly,
//                                       the last one ending at the end
//   bench_gen tiny    LENGTH SEED DIR   a one-byte record every 16 bytes
//   bench_gen romhack LENGTH SEED DIR PATCH_BYTES
//                                       normal and run-length records of mixed
//                                       sizes until the patch has PATCH_BYTES
//   bench_gen restore LENGTH SEED DIR STORED
//                                       a program file and an SPI patch whose
//                                       length trailer holds STORED
//   bench_gen undo    LENGTH SEED DIR   the worst case patched, then undone
//                                       by its SPI patch, which leaves it
//                                       longer than the original
//   bench_gen apply   LENGTH SEED DIR RECORDS
//                                       RECORDS records for ips-apply at
//                                       random offsets, in no order and
//                                       overlapping now and then: data of 1
//                                       to 200 bytes, or runs of up to 1,000;
//                                       the last one 100 bytes past the end,
//                                       or at the last offset a field holds
//
// The cases of ips-apply with an OUTPUT against its floors (apply.sh):
//
//   bench_gen scattered LENGTH SEED DIR RECORDS [RESULT_LENGTH]
//                                       RECORDS records at random offsets in
//                                       no order, sized as a hack's are (most
//                                       of a few bytes, some of up to 2,000),
//                                       one in sixteen a run; inside the file,
//                                       or spread up to RESULT_LENGTH, where
//                                       the last one ends, growing the file
//   bench_gen one-record LENGTH SEED DIR
//                                       one record of 65,535 bytes inside the
//                                       file
//   bench_gen bytes LENGTH SEED DIR RECORDS
//                                       RECORDS one-byte records at random
//                                       offsets in no order
//   bench_gen runs LENGTH SEED DIR RECORDS
//                                       RECORDS runs of 65,535 bytes, each at
//                                       offset 0 with a value of its own
//
// The first four write DIR/program.bin, DIR/patch.ips and DIR/expected.spi;
// "restore" writes DIR/program.bin and DIR/patch.spi; "undo" writes the
// undone file as DIR/program.bin, the SPI patch as DIR/patch.spi and the
// original as DIR/original.bin; "apply" and the four above write
// DIR/program.bin, DIR/patch.ips and the patched file, DIR/expected.bin.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "patch_format.hpp"
#include "random.hpp"

namespace {

using testing_support::Random;

struct Record {
    int64_t offset;
    int32_t length;  // data bytes, or the run length of a run-length record
    bool run;
};

using Bytes = std::vector<uint8_t>;

void put_field(Bytes& out, int64_t value, uint8_t width) {
    for (int k = width - 1; k >= 0; k--) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

void put_head(Bytes& out, int64_t offset, int32_t size) {
    put_field(out, offset, offset_width);
    put_field(out, size, size_width);
}

void put_text(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
}

bool write_file(const std::string& path, const Bytes& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

Bytes random_bytes(Random& random, int64_t count) {
    Bytes bytes(static_cast<size_t>(count));
    for (uint8_t& b : bytes) b = random.byte();
    return bytes;
}

std::vector<Record> worst_records(int64_t length) {
    std::vector<Record> records;
    for (int64_t offset = 0; offset < length; offset += largest_record) {
        records.push_back({offset, largest_record, false});
    }
    return records;
}

std::vector<Record> sparse_records(int64_t length) {
    constexpr int count = 8;
    constexpr int32_t size = 16;
    std::vector<Record> records;
    if (length < count * size) return records;
    for (int i = 0; i < count; i++) {
        records.push_back({(length - size) * i / (count - 1), size, false});
    }
    return records;
}

std::vector<Record> tiny_records(int64_t length) {
    std::vector<Record> records;
    for (int64_t offset = 0; offset < length; offset += 16) records.push_back({offset, 1, false});
    return records;
}

// Sizes are drawn first until the patch is big enough; the room they leave
// is then shared out as random gaps, so the records reach towards the end.
std::vector<Record> romhack_records(int64_t length, int64_t patch_bytes, Random& random) {
    std::vector<Record> records;
    int64_t ips_size = 8;  // "PATCH" and "EOF"
    int64_t covered = 0;
    while (ips_size < patch_bytes) {
        Record r{0, 0, random.between(0, 3) == 0};
        if (r.run) {
            r.length = static_cast<int32_t>(random.between(1, 4096));
            ips_size += 8;
        } else {
            int64_t kind = random.between(0, 19);
            int64_t top = kind < 10 ? 16 : kind < 17 ? 512 : 8192;
            r.length = static_cast<int32_t>(random.between(1, top));
            ips_size += 5 + r.length;
        }
        if (covered + r.length > length) break;
        covered += r.length;
        records.push_back(r);
    }
    std::vector<uint64_t> weights(records.size() + 1);
    uint64_t total = 0;
    for (uint64_t& w : weights) total += (w = random.next() >> 40);
    int64_t room = length - covered, offset = 0;
    for (size_t i = 0; i < records.size(); i++) {
        offset += static_cast<int64_t>(static_cast<uint64_t>(room) * weights[i] / total);
        records[i].offset = offset;
        offset += records[i].length;
    }
    return records;
}

// Records as a large hack scatters them, in the order it found them, not
// by offset. None starts at the offset that reads as the marker.
std::vector<Record> apply_records(int64_t length, int64_t count, Random& random) {
    std::vector<Record> records;
    for (int64_t i = 0; i + 1 < count; i++) {
        Record r{static_cast<int64_t>(random.next() % static_cast<uint64_t>(length)), 0,
                 random.between(0, 3) == 0};
        r.length = static_cast<int32_t>(r.run ? random.between(1, 1000) : random.between(1, 200));
        if (r.offset == marker_offset) r.offset--;
        records.push_back(r);
    }
    if (count > 0) records.push_back({std::min<int64_t>(length + 100, largest_length), 64, false});
    return records;
}

// A record's size as a large hack has them: most patch a few bytes of code
// or a pointer, some a table or a block of text or graphics.
int32_t hack_size(Random& random) {
    uint64_t kind = random.below(10);
    if (kind < 5) return static_cast<int32_t>(random.between(1, 32));
    if (kind < 8) return static_cast<int32_t>(random.between(33, 512));
    return static_cast<int32_t>(random.between(513, 2000));
}

// Records at random offsets in the order drawn, so that they land all over
// the file and overlap now and then. With `span` beyond the file's length
// some start past its end, and the last one ends at `span` so that the
// result is exactly that long. None starts at the offset that reads as the
// marker.
std::vector<Record> scattered_records(int64_t length, int64_t span, int64_t count, Random& random) {
    std::vector<Record> records;
    for (int64_t i = 0; i < count; i++) {
        Record r{0, hack_size(random), random.one_in(16)};
        if (i + 1 == count && span > length) {
            r.offset = span - r.length;
        } else {
            r.offset = static_cast<int64_t>(random.next() % static_cast<uint64_t>(span - r.length));
        }
        if (r.offset == marker_offset) r.offset--;
        records.push_back(r);
    }
    return records;
}

std::vector<Record> byte_records(int64_t length, int64_t count, Random& random) {
    std::vector<Record> records;
    for (int64_t i = 0; i < count; i++) {
        int64_t offset = static_cast<int64_t>(random.next() % static_cast<uint64_t>(length));
        records.push_back({offset == marker_offset ? offset - 1 : offset, 1, false});
    }
    return records;
}

// The IPS patch, with random data and value bytes.
Bytes ips_patch(const std::vector<Record>& records, Random& random) {
    Bytes out;
    put_text(out, patch_header);
    for (const Record& r : records) {
        if (r.run) {
            put_head(out, r.offset, 0);
            put_field(out, r.length, run_length_width);
            out.push_back(random.byte());
        } else {
            put_head(out, r.offset, r.length);
            Bytes data = random_bytes(random, r.length);
            out.insert(out.end(), data.begin(), data.end());
        }
    }
    put_text(out, patch_marker);
    return out;
}

// The backup, worked out from the records rather than by walking the patch.
// A record that reaches past the end is cut there and closed with the byte
// the program file reads as past its end; nothing follows it.
Bytes expected_spi(const std::vector<Record>& records, const Bytes& program) {
    const int64_t length = static_cast<int64_t>(program.size());
    Bytes out;
    put_text(out, patch_header);
    for (const Record& r : records) {
        if (r.offset > length) break;
        if (r.offset + r.length <= length) {
            put_head(out, r.offset, r.length);
            out.insert(out.end(), program.begin() + r.offset,
                       program.begin() + r.offset + r.length);
            continue;
        }
        put_head(out, r.offset, static_cast<int32_t>(length - r.offset + 1));
        out.insert(out.end(), program.begin() + r.offset, program.end());
        out.push_back(0x1A);
        break;
    }
    put_text(out, patch_marker);
    put_field(out, length, length_trailer_width);
    return out;
}

// Applies a patch's records to `target` as IPS patchers do, lengthening it
// where a record writes past its end; nothing after the marker is read.
void apply_patch(const Bytes& patch, Bytes& target) {
    size_t at = patch_header.size();
    while (big_endian_value(&patch[at], offset_width) != marker_offset) {
        RecordHead head = record_head(&patch[at]);
        at += record_head_width;
        bool run = head.size == 0;
        auto count =
            static_cast<size_t>(run ? big_endian_value(&patch[at], run_length_width) : head.size);
        auto offset = static_cast<size_t>(head.offset);
        if (target.size() < offset + count) target.resize(offset + count);
        if (run) {
            std::fill_n(target.begin() + offset, count, patch[at + run_length_width]);
            at += run_length_width + 1;
        } else {
            std::copy_n(patch.begin() + at, count, target.begin() + offset);
            at += count;
        }
    }
}

int usage() {
    fprintf(stderr,
            "usage: bench_gen worst|sparse|tiny|undo LENGTH SEED DIR\n"
            "       bench_gen romhack LENGTH SEED DIR PATCH_BYTES\n"
            "       bench_gen apply|bytes|runs LENGTH SEED DIR RECORDS\n"
            "       bench_gen scattered LENGTH SEED DIR RECORDS [RESULT_LENGTH]\n"
            "       bench_gen one-record LENGTH SEED DIR\n"
            "       bench_gen restore LENGTH SEED DIR STORED\n");
    return 2;
}

bool parse(const char* text, int64_t low, int64_t high, int64_t* value) {
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return usage();
    std::string kind = argv[1];
    int64_t length = 0, seed = 0, extra = 0, span = 0;
    bool needs_extra = kind == "romhack" || kind == "restore" || kind == "apply" ||
                       kind == "scattered" || kind == "bytes" || kind == "runs";
    bool takes_span = kind == "scattered" && argc == 7;
    if (argc != (needs_extra ? 6 : 5) + (takes_span ? 1 : 0)) return usage();
    if (!parse(argv[2], 0, 1ll << 32, &length) || !parse(argv[3], 0, INT64_MAX, &seed)) {
        return usage();
    }
    if (needs_extra && !parse(argv[5], 0, 1ll << 32, &extra)) return usage();
    span = length;
    if (takes_span && !parse(argv[6], length, largest_length + 1, &span)) return usage();
    std::string dir = argv[4];

    Random random{static_cast<uint64_t>(seed)};
    Bytes program = random_bytes(random, length);
    if (!write_file(dir + "/program.bin", program)) {
        perror("bench_gen: program.bin");
        return 1;
    }
    if (kind == "restore") {
        if (extra > largest_length) return usage();
        Bytes spi;
        put_text(spi, patch_header + patch_marker);
        put_field(spi, extra, length_trailer_width);
        if (!write_file(dir + "/patch.spi", spi)) {
            perror("bench_gen: patch.spi");
            return 1;
        }
        return 0;
    }

    bool for_apply = kind == "apply" || kind == "scattered" || kind == "one-record" ||
                     kind == "bytes" || kind == "runs";
    if (for_apply) {
        if (length == 0) return usage();
        // Offsets are three bytes: every record of these starts below 16 MiB.
        if (kind != "apply" && (length < largest_record || length > largest_length + 1)) {
            return usage();
        }
        std::vector<Record> records;
        if (kind == "apply") {
            records = apply_records(length, extra, random);
        } else if (kind == "scattered") {
            records = scattered_records(length, span, extra, random);
        } else if (kind == "one-record") {
            auto room = static_cast<uint64_t>(length - largest_record + 1);
            records.push_back({static_cast<int64_t>(random.next() % room), largest_record, false});
            if (records[0].offset == marker_offset) records[0].offset--;
        } else if (kind == "bytes") {
            records = byte_records(length, extra, random);
        } else {
            records.assign(static_cast<size_t>(extra), Record{0, largest_record, true});
        }
        Bytes patch = ips_patch(records, random);
        Bytes patched = program;
        apply_patch(patch, patched);
        if (!write_file(dir + "/patch.ips", patch) || !write_file(dir + "/expected.bin", patched)) {
            perror("bench_gen: patch.ips or expected.bin");
            return 1;
        }
        return 0;
    }
    if (length > largest_length) return usage();
    std::vector<Record> records;
    if (kind == "worst" || kind == "undo") {
        records = worst_records(length);
    } else if (kind == "sparse") {
        records = sparse_records(length);
    } else if (kind == "tiny") {
        records = tiny_records(length);
    } else if (kind == "romhack") {
        records = romhack_records(length, extra, random);
    } else {
        return usage();
    }
    if (kind == "undo") {
        Bytes spi = expected_spi(records, program);
        Bytes undone = program;
        apply_patch(ips_patch(records, random), undone);
        apply_patch(spi, undone);
        if (!write_file(dir + "/program.bin", undone) || !write_file(dir + "/patch.spi", spi) ||
            !write_file(dir + "/original.bin", program)) {
            perror("bench_gen: program.bin, patch.spi or original.bin");
            return 1;
        }
        return 0;
    }
    if (!write_file(dir + "/patch.ips", ips_patch(records, random)) ||
        !write_file(dir + "/expected.spi", expected_spi(records, program))) {
        perror("bench_gen: patch.ips or expected.spi");
        return 1;
    }
    return 0;
}
