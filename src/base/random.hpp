// The process-wide source of random draws.
//
// Every draw the system makes (the "P" gate's random phase, ".StartCapture"
// values, random group selections, optimiser steps) comes from this one
// source, so a test or a reproducible run seeds it once with `seed(n)`.
// Unseeded, it starts from `std::random_device`. Safe to use from several
// threads: each draw takes a lock, so the sequence after a seed is the same
// whatever thread draws it.
#pragma once

#include <cstdint>

namespace base::random {

// Restarts the sequence from `n`.
void seed(std::uint64_t n);
// Restarts the sequence from `std::random_device`.
void reseed();
// A real in [0, 1), made from 53 random bits.
double real();
// An integer in the inclusive range [lo, hi], uniform (no modulo bias).
// lo > hi is a ValueError naming both.
std::int64_t integer(std::int64_t lo, std::int64_t hi);
// 64 raw random bits.
std::uint64_t bits();

}  // namespace base::random
