// The traditional password hash: a block of zeros, encrypted 25 times by DES with the password as the key, where each
// set bit of the salt exchanges two outputs of the expansion. The tables are the standard's, and so is their numbering
// of bits: from 1, starting at the most significant.
#include "vesk/host/crypt.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>

namespace host {

// clang-format off
static constexpr uint8_t KEY_CHOICE[] = {
    57, 49, 41, 33, 25, 17, 9,  1, 58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};
static constexpr uint8_t ROUND_KEY_CHOICE[] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};
static constexpr uint8_t KEY_ROTATIONS[] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
static constexpr uint8_t EXPANSION[] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
};
static constexpr uint8_t ROUND_PERMUTATION[] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10, 2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25,
};
static constexpr uint8_t FINAL_PERMUTATION[] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54, 22, 62, 30,
    37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};
// Four rows to a box, and a hexadecimal digit to a column.
static constexpr uint64_t SUBSTITUTIONS[8][4] = {
    {0xE4D12FB83A6C5907, 0x0F74E2D1A6CB9538, 0x41E8D62BFC973A50, 0xFC8249175B3EA06D},
    {0xF18E6B34972DC05A, 0x3D47F28EC01A69B5, 0x0E7BA4D158C6932F, 0xD8A13F42B67C05E9},
    {0xA09E63F51DC7B428, 0xD709346A285ECBF1, 0xD6498F30B12C5AE7, 0x1AD069874FE3B52C},
    {0x7DE3069A1285BC4F, 0xD8B56F03472C1AE9, 0xA690CB7DF13E5284, 0x3F06A1D8945BC72E},
    {0x2C417AB6853FD0E9, 0xEB2C47D150FA3986, 0x421BAD78F9C5630E, 0xB8C71E2D6F09A453},
    {0xC1AF92680D34E75B, 0xAF427C9561DE0B38, 0x9EF528C3704A1DB6, 0x432C95FABE17608D},
    {0x4B2EF08D3C975A61, 0xD0B7491AE35C2F86, 0x14BDC37EAF680592, 0x6BD814A7950FE23C},
    {0xD2846FB1A93E50C7, 0x1FD8A374C56B0E92, 0x7B419CE206ADF358, 0x21E74A8DFC90356B},
};
// clang-format on

static constexpr std::string_view DIGITS = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

using RoundKeys = std::array<uint64_t, std::size(KEY_ROTATIONS)>;

static uint64_t select_bits(uint64_t input, int width, std::span<const uint8_t> positions) {
    uint64_t output = 0;
    for (int position : positions) output = output << 1 | (input >> (width - position) & 1);
    return output;
}

static RoundKeys schedule(const char* text) {
    uint64_t key = 0;
    for (int i = 0; i < 8; i++) key = key << 8 | (*text ? static_cast<uint8_t>(*text++ * 2) : 0);

    constexpr uint64_t HALF = (1 << 28) - 1;
    auto rotate = [](uint64_t half, int count) { return (half << count | half >> (28 - count)) & HALF; };
    uint64_t halves = select_bits(key, 64, KEY_CHOICE);
    RoundKeys keys;
    for (size_t round = 0; round < keys.size(); round++) {
        halves = rotate(halves >> 28, KEY_ROTATIONS[round]) << 28 | rotate(halves & HALF, KEY_ROTATIONS[round]);
        keys[round] = select_bits(halves, 56, ROUND_KEY_CHOICE);
    }
    return keys;
}

// exchanged marks the bits of the expansion's lower half that change places with their partners in the upper.
static uint32_t scramble(uint32_t half, uint64_t key, uint32_t exchanged) {
    uint64_t bits = select_bits(half, 32, EXPANSION);
    uint64_t differing = (bits >> 24 ^ bits) & exchanged;
    bits ^= (differing << 24 | differing) ^ key;

    uint32_t substituted = 0;
    for (int box = 0; box < 8; box++) {
        uint32_t six = bits >> (42 - 6 * box) & 0x3f;
        uint64_t row = SUBSTITUTIONS[box][(six >> 4 & 2) | (six & 1)];
        substituted = substituted << 4 | (row >> (60 - 4 * (six >> 1 & 0xf)) & 0xf);
    }
    return select_bits(substituted, 32, ROUND_PERMUTATION);
}

// Between two encryptions the final and the initial permutation cancel, and the first leaves zeros as they are.
static uint64_t encrypt_zeros(const RoundKeys& keys, uint32_t salt) {
    uint32_t exchanged = 0;
    for (int bit = 0; bit < 12; bit++) exchanged |= (salt >> bit & 1) << (23 - bit);

    uint32_t left = 0, right = 0;
    for (int pass = 0; pass < 25; pass++) {
        for (uint64_t key : keys) {
            left ^= scramble(right, key, exchanged);
            std::swap(left, right);
        }
        std::swap(left, right);
    }
    return select_bits(uint64_t{left} << 32 | right, 64, FINAL_PERMUTATION);
}

const char* crypt(const char* text, const char* salt) {
    size_t low = DIGITS.find(salt[0]);
    size_t high = low == DIGITS.npos ? low : DIGITS.find(salt[1]);
    if (high == DIGITS.npos) {
        errno = EINVAL;
        return nullptr;
    }
    uint64_t block = encrypt_zeros(schedule(text), high << 6 | low);

    static char hash[14];
    hash[0] = DIGITS[low];
    hash[1] = DIGITS[high];
    for (size_t i = 2; i < sizeof hash - 1; i++, block <<= 6) hash[i] = DIGITS[block >> 58];
    return hash;
}

}  // namespace host
