// SPDX-License-Identifier: MIT
// Draws the fuzz targets make from a whole input rather than from its bytes
// one by one.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Whether an input is one of the one in n that may cost many small ones: a
// hash of all its bytes, so that any change redraws it. A costly input kept
// in the corpus then still yields mostly cheap mutations, where a flag of its
// own would be kept by most of them; and an input found runs again the same.
// Draws of other salts are independent.
inline bool one_in_n_inputs(const uint8_t* data, size_t size, uint32_t n, uint32_t salt = 0) {
    uint32_t h = 2166136261u ^ (salt * 2654435761u);  // FNV-1a
    for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 16777619u;
    h ^= h >> 15;
    return (h * 2246822519u >> 8) % n == 0;
}
