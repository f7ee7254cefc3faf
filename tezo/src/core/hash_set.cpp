// Open-addressing set of tensor pointers with linear probing; the graph's visited set, also used
// as a general pointer set by the graph allocator and the scheduler.
#include "tezo.h"

#include <cstdlib>

namespace {

// Primes close to powers of two, so a set's slot count needs no search.
constexpr size_t primes[] = {
    2, 3, 5, 11, 17, 37, 67, 131, 257, 521, 1031, 2053, 4099, 8209, 16411, 32771, 65537, 131101,
    262147, 524309, 1048583, 2097169, 4194319, 8388617, 16777259, 33554467, 67108879, 134217757,
    268435459, 536870923, 1073741827, 2147483659,
};
constexpr size_t n_primes = sizeof(primes) / sizeof(primes[0]);

// The address itself is the hash. Aligned addresses share their low bits, which a prime slot count
// still spreads.
size_t hash(const tezo_tensor * p) { return (size_t) (uintptr_t) p; }

} // namespace

// Binary search for the first prime not below min_sz: 100 gives 131, and 131 gives itself.
size_t tezo_hash_size(size_t min_sz) {
    size_t l = 0;
    size_t r = n_primes;
    while (l < r) {
        const size_t m = (l + r) / 2;
        if (primes[m] < min_sz) {
            l = m + 1;
        } else {
            r = m;
        }
    }
    // Beyond the last prime the request is just made odd, so 2147483660 becomes 2147483661.
    return l < n_primes ? primes[l] : min_sz | 1;
}

tezo_hash_set tezo_hash_set_new(size_t size) {
    tezo_hash_set result;
    result.size = tezo_hash_size(size);
    result.keys = (tezo_tensor **) calloc(result.size, sizeof(tezo_tensor *));
    if (result.keys == nullptr) {
        printf("%s: failed to allocate %6.2f MB\n", "tezo_malloc", result.size * sizeof(tezo_tensor *) / (1024.0 * 1024.0));
        TEZO_ASSERT(false);
    }
    return result;
}

// Returns the key's slot or the first free one on its probe path, so callers must compare the key
// to tell which. With 11 slots and a start at 9, it tries 9, 10, 0, 1 and so on; full is reported
// only after a whole round. Clearing a single slot would cut the path to keys placed behind it.
size_t tezo_hash_find(const tezo_hash_set hash_set, const tezo_tensor * key) {
    const size_t h = hash(key) % hash_set.size;
    size_t i = h;
    while (hash_set.keys[i] != nullptr && hash_set.keys[i] != key) {
        i = (i + 1) % hash_set.size;
        if (i == h) {
            return TEZO_HASHTABLE_FULL;
        }
    }
    return i;
}

bool tezo_hash_contains(const tezo_hash_set hash_set, const tezo_tensor * key) {
    const size_t i = tezo_hash_find(hash_set, key);
    return i != TEZO_HASHTABLE_FULL && hash_set.keys[i] == key;
}

// The set is passed by value, but the keys pointer is shared, so the write reaches the caller's
// table. The table never grows.
size_t tezo_hash_insert(tezo_hash_set hash_set, tezo_tensor * key) {
    const size_t i = tezo_hash_find(hash_set, key);
    TEZO_ASSERT(i != TEZO_HASHTABLE_FULL);
    if (hash_set.keys[i] == key) {
        return TEZO_HASHTABLE_ALREADY_EXISTS;
    }
    TEZO_ASSERT(hash_set.keys[i] == NULL);
    hash_set.keys[i] = key;
    return i;
}

size_t tezo_hash_find_or_insert(tezo_hash_set hash_set, tezo_tensor * key) {
    const size_t i = tezo_hash_find(hash_set, key);
    TEZO_ASSERT(i != TEZO_HASHTABLE_FULL);
    // Rewriting a key already there changes nothing, so found and new keys share one path.
    hash_set.keys[i] = key;
    return i;
}
