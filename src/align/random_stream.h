// The random draws of the robust estimators: one stream per estimation,
// started from a fixed seed, so that an estimation gives the same result
// whatever ran before it and two alignments can run on two threads.
//
// The stream is the additive lagged-Fibonacci generator that GNU libc's
// rand() uses (r[i] = r[i-31] + r[i-3] modulo 2^32, seeded through 16807 x
// modulo 2^31 - 1, 310 values discarded, each output shifted right once), so
// it has rand()'s range, 0 .. 2^31 - 1, and RandomStream(s) gives the values
// rand() gives after srand(s) there. Private to the align library.
#pragma once

#include <cstdint>

namespace tv::align_detail {

class RandomStream {
public:
    static constexpr int32_t kMax = 2147483647; // the largest value next() returns

    explicit RandomStream(uint32_t seed)
    {
        // Seed 0 would make the whole table 0; like srand, it stands for 1.
        int32_t word = seed == 0 ? 1 : static_cast<int32_t>(seed);
        table_[0] = static_cast<uint32_t>(word);
        for (int i = 1; i < kLag; ++i) {
            // 16807 x word modulo 2^31 - 1 without overflow (Schrage).
            const int32_t hi = word / 127773, lo = word % 127773;
            word = 16807 * lo - 2836 * hi;
            if (word < 0)
                word += kMax;
            table_[i] = static_cast<uint32_t>(word);
        }
        for (int i = kLag; i < kSize; ++i)
            table_[i] = table_[i - kLag];
        next_ = kSize;
        for (int i = 0; i < 10 * kLag; ++i)
            advance();
    }

    int32_t next() { return static_cast<int32_t>(advance() >> 1); }

private:
    static constexpr int kLag = 31;  // r[i - 31]
    static constexpr int kShort = 3; // r[i - 3]
    static constexpr int kSize = kLag + kShort;

    uint32_t advance()
    {
        const uint32_t v = table_[(next_ - kLag) % kSize] + table_[(next_ - kShort) % kSize];
        table_[next_ % kSize] = v;
        ++next_;
        if (next_ == 2 * kSize) // keep the index small; the ring is kSize long
            next_ = kSize;
        return v;
    }

    uint32_t table_[kSize];
    int next_;
};

} // namespace tv::align_detail
