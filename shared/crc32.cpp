#include "crc32.hpp"

#include <array>

#include "crc32_paths.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CRC32_CAN_FOLD 1
#include <immintrin.h>
#else
#define CRC32_CAN_FOLD 0
#endif

namespace {

// The polynomial with its bits reflected, as the register holds it: bit 31
// is the coefficient of x^0.
constexpr uint32_t polynomial = 0xEDB88320u;

constexpr size_t slices = 16;
using Tables = std::array<std::array<uint32_t, 256>, slices>;

// The remainder of each byte value, and of each byte value followed by one
// to fifteen zero bytes: sixteen bytes are then taken in one step, sixteen
// lookups that do not wait on each other instead of sixteen that each wait
// on the last. Worked out by the compiler: no table is built at run time.
constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; bit++) c = (c & 1) != 0 ? polynomial ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (size_t k = 1; k < slices; k++) {
        for (uint32_t n = 0; n < 256; n++) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
    }
    return t;
}

constexpr Tables tables = make_tables();

// Four bytes in the order of a little-endian word, read one by one so that
// the order of the machine's words does not matter.
uint32_t word_at(const uint8_t* d) {
    return uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
}

// The lookups of a word whose last byte stands `after` bytes before the end
// of the step.
uint32_t word_step(uint32_t w, size_t after) {
    return tables[after + 3][w & 0xFF] ^ tables[after + 2][(w >> 8) & 0xFF] ^
           tables[after + 1][(w >> 16) & 0xFF] ^ tables[after][w >> 24];
}

// `c` is the register itself, inverted from the sum the callers see, so
// that the paths can hand it on to each other without inverting it twice.
uint32_t tables_step(uint32_t c, const uint8_t* data, size_t count) {
    size_t i = 0;
    // Whole words, split into bytes by shifts: a load for each byte would
    // double the loads, which on x86-64 set the pace more than the lookups'
    // arithmetic.
    for (; i + slices <= count; i += slices) {
        const uint8_t* d = data + i;
        c = word_step(c ^ word_at(d), 12) ^ word_step(word_at(d + 4), 8) ^
            word_step(word_at(d + 8), 4) ^ word_step(word_at(d + 12), 0);
    }
    for (; i < count; i++) c = tables[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c;
}

#if CRC32_CAN_FOLD

// Folding keeps four 128-bit parts of the message so far, each moved on by
// 512 bits at every step by two carry-less products with x^n mod P.
// The constants below are those powers of x, in the reflected order of the
// register and one place up: the product of two reflected operands comes
// out one place short. See "Fast CRC Computation for Generic Polynomials
// Using PCLMULQDQ Instruction" (Gopal et al., Intel, 2009).
constexpr uint64_t x_to_the(int n) {
    uint32_t r = 0x80000000u;  // x^0
    for (int i = 0; i < n; i++) r = (r & 1) != 0 ? polynomial ^ (r >> 1) : r >> 1;
    return uint64_t{r} << 1;
}

// floor(x^64 / P), reflected over its 33 bits, for the Barrett reduction of
// the last 64 bits to 32.
constexpr uint64_t x64_over_polynomial() {
    constexpr uint64_t p = 0x104C11DB7;  // unreflected, x^32 included
    uint64_t remainder = 0;
    uint64_t quotient = 0;
    for (int i = 64; i >= 0; i--) {
        remainder = remainder << 1 | (i == 64 ? 1 : 0);
        if ((remainder >> 32) != 0) {
            remainder ^= p;
            quotient |= uint64_t{1} << (32 - i);
        }
    }
    return quotient;
}

// The lower half of a 128-bit remainder holds the earlier bytes, the higher
// powers: it is moved on 64 bits further than the upper half.
constexpr uint64_t past_512_low = x_to_the(512 + 32);
constexpr uint64_t past_512_high = x_to_the(512 - 32);
constexpr uint64_t past_128_low = x_to_the(128 + 32);
constexpr uint64_t past_128_high = x_to_the(128 - 32);
constexpr uint64_t past_64 = x_to_the(64);
constexpr uint64_t reflected_polynomial = uint64_t{polynomial} << 1 | 1;
constexpr uint64_t barrett_quotient = x64_over_polynomial();

constexpr size_t fold_least = 64;

#define CRC32_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

CRC32_FOLD_TARGET inline __m128i fold_into(__m128i x, __m128i powers, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, powers, 0x00), _mm_clmulepi64_si128(x, powers, 0x11)),
        next);
}

CRC32_FOLD_TARGET inline __m128i powers(uint64_t low, uint64_t high) {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// `data` on a 16-byte boundary, `count` a multiple of 16 and at least
// fold_least.
CRC32_FOLD_TARGET uint32_t fold_step(uint32_t c, const uint8_t* data, size_t count) {
    const auto* block = reinterpret_cast<const __m128i*>(data);
    const size_t blocks = count / 16;
    // The register's 32 bits are owed to the first four bytes.
    __m128i x0 = _mm_xor_si128(_mm_load_si128(block), _mm_cvtsi32_si128(static_cast<int32_t>(c)));
    __m128i x1 = _mm_load_si128(block + 1);
    __m128i x2 = _mm_load_si128(block + 2);
    __m128i x3 = _mm_load_si128(block + 3);
    size_t b = 4;
    const __m128i past_512 = powers(past_512_low, past_512_high);
    for (; b + 4 <= blocks; b += 4) {
        x0 = fold_into(x0, past_512, _mm_load_si128(block + b));
        x1 = fold_into(x1, past_512, _mm_load_si128(block + b + 1));
        x2 = fold_into(x2, past_512, _mm_load_si128(block + b + 2));
        x3 = fold_into(x3, past_512, _mm_load_si128(block + b + 3));
    }
    const __m128i past_128 = powers(past_128_low, past_128_high);
    __m128i x = fold_into(x0, past_128, x1);
    x = fold_into(x, past_128, x2);
    x = fold_into(x, past_128, x3);
    for (; b < blocks; b++) x = fold_into(x, past_128, _mm_load_si128(block + b));

    // 128 bits to 96: the lower half moved past the upper.
    const __m128i low_32 = _mm_setr_epi32(-1, 0, -1, 0);
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, past_128, 0x10), _mm_srli_si128(x, 8));
    // 96 to 64: the lowest 32 bits moved past the other 64.
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low_32), powers(past_64, 0), 0x00),
                      _mm_srli_si128(x, 4));
    // 64 to 32: the quotient by P estimated from the low half, its multiple
    // of P taken away.
    const __m128i barrett = powers(reflected_polynomial, barrett_quotient);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low_32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low_32), barrett, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

#endif

}  // namespace

namespace crc32_paths {

uint32_t by_tables(uint32_t crc, const uint8_t* data, size_t count) {
    return ~tables_step(~crc, data, count);
}

bool folding_here() {
#if CRC32_CAN_FOLD
    // Asked on every call, not kept in a static: the answer is already in
    // the runtime's own variables, and reading it costs less than the
    // guard of a local static.
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

uint32_t by_folding(uint32_t crc, const uint8_t* data, size_t count) {
#if CRC32_CAN_FOLD
    const size_t head = (16 - reinterpret_cast<uintptr_t>(data) % 16) % 16;
    if (count < head + fold_least) return by_tables(crc, data, count);
    const size_t body = (count - head) / 16 * 16;
    uint32_t c = tables_step(~crc, data, head);
    c = fold_step(c, data + head, body);
    return ~tables_step(c, data + head + body, count - head - body);
#else
    return by_tables(crc, data, count);
#endif
}

}  // namespace crc32_paths

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t count) {
    return crc32_paths::folding_here() ? crc32_paths::by_folding(crc, data, count)
                                       : crc32_paths::by_tables(crc, data, count);
}

std::string crc32_text(uint32_t crc) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text(8, '0');
    for (int i = 7; i >= 0; i--, crc >>= 4) text[static_cast<size_t>(i)] = digits[crc & 0xF];
    return text;
}
