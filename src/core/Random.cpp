// The runtime's one global pseudo-random generator (a WELL512 form) and
// its seeding; the sequence for a seed is fixed.
#include "core/Random.h"

// Draws step one shared state, sixteen words and an index, so the order of calls decides what each
// caller gets. The real and integer forms each use one step. Saving and restoring copy the words,
// index and seed together.
static RandomState s_random;

uint32_t Random_SetSeed(uint32_t seed) {
    s_random.seed = seed;
    uint32_t x = seed;
    for (int k = 0; k < 16; ++k) {
        x = x * 214013u + 2531011u;
        // The shifted value also feeds the next round: seed 0 gives 38, then 162.
        x = x >> 16;
        s_random.state[k] = x;
    }
    s_random.index = 0;
    return seed;
}

void Random_Init() { Random_SetSeed(0); }

uint32_t Random_GetSeed() { return s_random.seed; }

uint32_t Random_Next() {
    uint32_t* st = s_random.state;
    uint32_t i = s_random.index & 15;
    uint32_t a = st[i];
    uint32_t c = st[(i + 13) & 15];
    uint32_t b = a ^ c ^ (a << 16) ^ (c << 15);
    c = st[(i + 9) & 15];
    c ^= c >> 11;
    uint32_t z = b ^ c;
    st[i] = z;
    uint32_t d = z ^ ((z << 5) & 0xDA442D20u);
    // Steps the index back by one, wrapping 0 to 15.
    i = (i + 15) & 15;
    s_random.index = i;
    a = st[i];
    st[i] = a ^ b ^ d ^ (a << 2) ^ (b << 18) ^ (c << 28);
    return st[i];
}

uint32_t Random_Next31() { return Random_Next() & 0x7fffffffu; }

double Random_Real(double x) {
    double r = static_cast<double>(Random_Next()) * (1.0 / 4294967296.0);
    return x == 1.0 ? r : r * x;
}

uint32_t Random_Int(int32_t n) {
    // Unsigned negation keeps the lowest int32 defined, giving 2147483648.
    uint32_t m = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    // Drawn before the zero test, so n = 0 still advances the sequence.
    uint32_t r = Random_Next();
    return m == 0 ? 0u : r % m;
}

void Random_SaveState(RandomState* out) { *out = s_random; }
void Random_RestoreState(const RandomState* in) { s_random = *in; }
