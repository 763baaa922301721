#!/usr/bin/env python3
"""Prints reference draws of the 128-bit PCG (XSL RR) with plain integer
arithmetic, as a second implementation for random_engine_test.cc."""

MUL = 47026247687942121848144207491837523525
INC = 117397592171526113268558934119004209487
M64 = (1 << 64) - 1


class Pcg:
    def __init__(self, seed):
        self.state = (seed << 64) | seed

    def uint64(self):
        self.state = (self.state * MUL + INC) % (1 << 128)
        hi, lo = self.state >> 64, self.state & M64
        r = hi >> 58
        x = hi ^ lo
        return ((x >> r) | (x << (64 - r))) & M64

    def uint64n(self, n):
        if n & (n - 1) == 0:
            return self.uint64() & (n - 1)
        ceiling = M64 - M64 % n
        v = self.uint64()
        while v >= ceiling:
            v = self.uint64()
        return v % n

    def float64(self):
        return self.uint64n(1 << 53) / (1 << 53)


def show(name, values):
    print(name, ", ".join(str(v) for v in values))


g = Pcg(0)
show("seed 0 Uint64:", [hex(g.uint64()) for _ in range(4)])
g = Pcg(42)
show("seed 42 Uint64n(10):", [g.uint64n(10) for _ in range(8)])
g = Pcg(42)
show("seed 42 Uint64n(16):", [g.uint64n(16) for _ in range(8)])
g = Pcg(0)
show("seed 0 Uint64n(2^63+1):", [hex(g.uint64n((1 << 63) + 1)) for _ in range(6)])
g = Pcg(7)
show("seed 7 Float64:", [repr(g.float64()) for _ in range(3)])
g = Pcg(0)
u = g.float64()
print("seed 0 DiscreteDistribution(-1.5): random: %f" % (-1.5 * u))
