// The key as the key schedule makes it: from the key bytes already known,
// the password length, the generator's seed and the password itself, and
// with them every key byte.
//
// The schedule's last stage chains each byte with a table entry, so two
// neighbouring key bytes give E[i] = K[i] ^ K[i-1] = T[i mod 1,626] ^ K2[i],
// where K2 = K1 ^ M is the password mix K1 masked by the generator's bytes
// M. Two such differences at positions i and j of one table entry cancel the
// table: E[i] ^ E[j] = K1[i] ^ K1[j] ^ M[i] ^ M[j]. The password mix is
// K1[i] = c ^ D[1] ^ ... ^ D[i] with D[n] = P[n mod (L+1)] ^ P[n mod L] (the
// zero byte behind the password at P[L]), so K1[i] ^ K1[j] is the XOR of a
// set of password bytes that L, i and j decide: each equation is linear in
// the L password bytes over GF(2), bit plane by bit plane, with the same
// coefficients in all eight. For each L the equations are reduced once;
// each one that reduces to no password byte at all is a check on the seed
// alone (an XOR of generator bytes equal to a known byte), which leaves one
// seed of 65,536 in 256 per check. Under the surviving seed the reduced
// equations give the password, and the schedule itself (DeriveKey) gives
// the key, under this build's initial chain value or any other.
//
// A key so found is taken only when it agrees with every known key byte and
// with at least KeyAgreementsNeeded of them: a wrong key agrees with each by
// chance 1 in 256, and the search tries at most 30 x 65,536 x 256 keys
// (2^29), so that even one wrong key reaching 512 agreements has odds below
// 2^-4000.
#include <string.h>

#include "cipher/cipher.h"
#include "recover/recover.h"

enum {
    TableSize = BlockSumTableSize,
    MaxPassword = 30,
    MaxChecks = 12,
    MaxSet = 96,
    KeyAgreementsNeeded = 512
};

// The generator's state after n + 1 steps from seed s is
// GeneratorA[n] * s + GeneratorC[n].
static uint32_t GeneratorA[KeyBufferSize];
static uint32_t GeneratorC[KeyBufferSize];
static uint8_t GeneratorReady;

static void PrepareGenerator()
{
    if (GeneratorReady)
        return;
    uint32_t a = 1, c = 0;
    for (uint32_t n = 0; n < KeyBufferSize; ++n) {
        a *= 0x015A4E35UL;
        c = c * 0x015A4E35UL + 1;
        GeneratorA[n] = a;
        GeneratorC[n] = c;
    }
    GeneratorReady = 1;
}

static inline uint8_t MaskByte(uint32_t seed, uint16_t n)
{
    return (uint8_t)(((GeneratorA[n] * seed + GeneratorC[n]) >> 23) & 0xFF);
}

// Which password bytes K1[i] ^ K1[0] holds: bit x where D[1..i] name P[x]
// an odd number of times.
static uint32_t MixCoefficients(uint32_t i, uint32_t length)
{
    uint32_t mask = 0;
    for (uint32_t x = 0; x < length; ++x) {
        // n in 1..i with n mod (L+1) == x, and with n mod L == x.
        uint32_t a = i >= x ? (i - x) / (length + 1) + (x != 0) : 0;
        uint32_t b = i >= x ? (i - x) / length + (x != 0) : 0;
        if ((a + b) & 1)
            mask |= 1u << x;
    }
    return mask;
}

// An equation: the password bytes of mask, XORed, equal rhs XORed with the
// generator bytes at the positions of the set.
struct MixEquation {
    uint32_t mask;
    uint8_t rhs;
    uint8_t size;
    uint16_t set[MaxSet];
};

// The symmetric difference of two sorted position sets into a; 0 when it
// would not fit.
static int CombineSets(MixEquation* a, const MixEquation* b)
{
    uint16_t out[MaxSet];
    unsigned n = 0, i = 0, j = 0;
    while (i < a->size || j < b->size) {
        uint16_t next;
        if (j >= b->size || (i < a->size && a->set[i] < b->set[j]))
            next = a->set[i++];
        else if (i >= a->size || b->set[j] < a->set[i])
            next = b->set[j++];
        else {
            ++i;
            ++j;
            continue;
        }
        if (n == MaxSet)
            return 0;
        out[n++] = next;
    }
    memcpy(a->set, out, n * sizeof out[0]);
    a->size = (uint8_t)n;
    a->mask ^= b->mask;
    a->rhs ^= b->rhs;
    return 1;
}

static inline uint8_t SetMask(const MixEquation* e, uint32_t seed)
{
    uint8_t x = 0;
    for (unsigned n = 0; n < e->size; ++n)
        x ^= MaskByte(seed, e->set[n]);
    return x;
}

// The pairs of key differences that share a table entry, as positions
// (i, j): the first difference of each entry paired with the others, taken
// entry by entry over the whole table before the second pair of any, so
// that the pairs spread over the password mix's cycle.
enum { MaxPairs = 2048, EntryRecurs = KeyBufferSize / TableSize + 1 };
static uint16_t PairFirst[MaxPairs], PairSecond[MaxPairs];
static unsigned PairCount;

static void CollectPairs(const uint8_t* diffKnown)
{
    static uint16_t at[TableSize][EntryRecurs];
    static uint8_t count[TableSize];
    memset(count, 0, sizeof count);
    for (uint32_t i = 1; i < KeyBufferSize; ++i)
        if (diffKnown[i]) {
            uint16_t r = (uint16_t)(i % TableSize);
            at[r][count[r]++] = (uint16_t)i;
        }
    PairCount = 0;
    for (unsigned k = 1; k < EntryRecurs; ++k)
        for (unsigned r = 0; r < TableSize && PairCount < MaxPairs; ++r)
            if (count[r] > k) {
                PairFirst[PairCount] = at[r][0];
                PairSecond[PairCount] = at[r][k];
                ++PairCount;
            }
}

static MixEquation Basis[MaxPassword];
static uint8_t HasPivot[MaxPassword];
static MixEquation Checks[MaxChecks];
static unsigned CheckCount;

// Reduces the equations for one password length into Basis and Checks;
// the rank.
static unsigned ReduceForLength(const uint8_t* diff, uint32_t length)
{
    memset(HasPivot, 0, sizeof HasPivot);
    CheckCount = 0;
    unsigned rank = 0;
    for (unsigned n = 0; n < PairCount && (CheckCount < MaxChecks || rank < length); ++n) {
        uint32_t i = PairFirst[n], j = PairSecond[n];
        MixEquation e;
        e.mask = MixCoefficients(i, length) ^ MixCoefficients(j, length);
        e.rhs = (uint8_t)(diff[i] ^ diff[j]);
        e.size = 2;
        e.set[0] = (uint16_t)i;
        e.set[1] = (uint16_t)j;
        int fits = 1;
        for (int x = (int)length - 1; x >= 0 && fits; --x)
            if ((e.mask >> x) & 1 && HasPivot[x])
                fits = CombineSets(&e, &Basis[x]);
        if (!fits)
            continue;
        if (e.mask == 0) {
            if (e.size != 0 && CheckCount < MaxChecks)
                Checks[CheckCount++] = e;
            continue;
        }
        int top = 31 - __builtin_clz(e.mask);
        Basis[top] = e;
        HasPivot[top] = 1;
        ++rank;
    }
    return rank;
}

// The password bytes under a seed, the one without an equation (where the
// basis lacks one) set to free; 0 when one comes out zero (a password has
// none).
static int SolvePassword(uint32_t seed, uint32_t length, uint8_t free, uint8_t* password)
{
    for (uint32_t x = 0; x < length; ++x) {
        if (!HasPivot[x]) {
            password[x] = free;
            continue;
        }
        const MixEquation* e = &Basis[x];
        uint8_t value = (uint8_t)(e->rhs ^ SetMask(e, seed));
        for (uint32_t y = 0; y < x; ++y)
            if ((e->mask >> y) & 1)
                value ^= password[y];
        if (value == 0)
            return 0;
        password[x] = value;
    }
    return 1;
}

// The key DeriveKey makes of a password under an initial chain value.
static void DeriveWith(const uint8_t* password, uint32_t length, uint8_t chain, uint8_t* out)
{
    uint8_t saved = ScheduleChainValue;
    ScheduleChainValue = chain;
    uint8_t typed[MaxPassword + 1];
    memset(typed, 0, sizeof typed);
    memcpy(typed, password, length);
    DeriveKey(typed);
    memcpy(out, KeyBuffer, KeyBufferSize);
    WipeSecret(KeyBuffer, KeyBufferSize);
    ScheduleChainValue = saved;
}

// The seed the password mix gives under an initial chain value.
static uint16_t SeedOf(const uint8_t* password, uint32_t length, uint8_t chain)
{
    uint32_t sum = 0, cursor = 0, typed = 0;
    for (uint32_t i = 0; i < 4096; ++i) {
        uint8_t p = cursor < length ? password[cursor] : 0;
        chain = (uint8_t)(p ^ chain ^ password[typed]);
        sum += chain;
        if (++cursor > length)
            cursor = 0;
        if (++typed == length)
            typed = 0;
    }
    return (uint16_t)sum;
}

// How many of the known differences the key of a password under a chain
// value agrees with; 0 where it differs from a certain key byte.
static unsigned Agreements(const uint8_t* password, uint32_t length, uint8_t chain,
                           const uint8_t* diff, const uint8_t* diffKnown, const uint8_t* key,
                           const uint8_t* certain, uint8_t* candidate)
{
    DeriveWith(password, length, chain, candidate);
    unsigned agree = 0;
    for (uint32_t q = 0; q < KeyBufferSize; ++q) {
        if (certain[q] && candidate[q] != key[q])
            return 0;
        if (q != 0 && diffKnown[q])
            agree += (uint8_t)(candidate[q] ^ candidate[q - 1]) == diff[q];
    }
    return agree;
}

int KeyFromSchedule(const uint8_t* diff, const uint8_t* diffKnown, const uint8_t* key,
                    const uint8_t* certain, uint8_t* derived)
{
    PrepareGenerator();
    CollectPairs(diffKnown);
    unsigned known = 0;
    for (uint32_t q = 1; q < KeyBufferSize; ++q)
        known += diffKnown[q] != 0;
    static uint8_t candidate[KeyBufferSize];
    uint8_t password[MaxPassword];
    int found = 0;
    for (uint32_t length = 1; length <= MaxPassword && !found; ++length) {
        // A password byte that no equation reaches (the lengths whose mix
        // repeats with the table's cycle, 1 and 2, leave one) is tried at
        // every value.
        unsigned rank = ReduceForLength(diff, length);
        if (rank + 1 < length || CheckCount < 4)
            continue;
        for (uint32_t seed = 0; seed < 65536 && !found; ++seed) {
            unsigned c = 0;
            while (c < CheckCount && Checks[c].rhs == SetMask(&Checks[c], seed))
                ++c;
            if (c < CheckCount)
                continue;
            // This build's chain value first, then every other; under each,
            // the password byte without an equation at every value, the
            // best taken.
            for (unsigned n = 0; n < 256 && !found; ++n) {
                uint8_t chain = (uint8_t)(ScheduleChainValue ^ n);
                unsigned best = 0, bestFree = 0;
                for (unsigned free = rank == length ? 0 : 1; free < 256; ++free) {
                    if (!SolvePassword(seed, length, (uint8_t)free, password) ||
                        SeedOf(password, length, chain) != seed)
                        continue;
                    unsigned agree = Agreements(password, length, chain, diff, diffKnown, key,
                                                certain, candidate);
                    if (agree > best) {
                        best = agree;
                        bestFree = free;
                    }
                    if (rank == length)
                        break;
                }
                if (best < KeyAgreementsNeeded || best * 10 < known * 9)
                    continue;
                SolvePassword(seed, length, (uint8_t)bestFree, password);
                DeriveWith(password, length, chain, derived);
                found = 1;
            }
        }
    }
    WipeSecret(password, sizeof password);
    WipeSecret(candidate, sizeof candidate);
    return found;
}
