#!/usr/bin/env python3
"""Derives the byte maps that turn the AES S-box into the SM4 S-box.

Both S-boxes are an affine map around inversion in GF(2^8), in different
polynomial bases. SM4's is S(x) = A(inv_f(A(x) + C)) + C with A circulant,
over f = x^8+x^7+x^6+x^5+x^4+x^2+1; the script finds A and C by search
against the 256-byte table, an isomorphism from SM4's field to AES's, and
from them the input map IN and output map OUT with

    sm4_sbox[x] == OUT(aes_sbox[IN(x)])   for all 256 x,

each an affine map on bytes. It prints them as the low/high nibble
look-up tables that the vector code applies with PSHUFB, and checks the
identity on every byte before it prints anything.
"""
import sys

SM4_SBOX_C = "../library/sm4.c"


def read_sm4_sbox(path):
    text = open(path).read()
    start = text.index("sm4_sbox[256] = {") + len("sm4_sbox[256] = {")
    body = text[start:text.index("};", start)]
    values = [int(v, 16) for v in body.replace(",", " ").split()]
    assert len(values) == 256
    return values


def gf_mul(a, b, poly):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a & 0x100:
            a ^= poly
    return r


def gf_inv(a, poly):
    if a == 0:
        return 0
    r = 1
    for _ in range(254):  # a^254 = a^-1
        r = gf_mul(r, a, poly)
    return r


def mat_apply(rows, x):
    """rows[i]: the mask of input bits that make output bit i."""
    y = 0
    for i, row in enumerate(rows):
        y |= (bin(row & x).count("1") & 1) << i
    return y


def mat_of(fn):
    """The matrix of a linear byte map, from its values on the unit bytes."""
    cols = [fn(1 << j) for j in range(8)]
    return [sum(((cols[j] >> i) & 1) << j for j in range(8)) for i in range(8)]


def mat_mul(a, b):
    return mat_of(lambda x: mat_apply(a, mat_apply(b, x)))


def mat_inv(m):
    table = {mat_apply(m, x): x for x in range(256)}
    assert len(table) == 256, "singular"
    return mat_of(lambda y: table[y])


def circulant(row):
    """Row i is the pattern rotated right by i, bit 7 of the pattern first."""
    rows = []
    for i in range(8):
        r = ((row >> i) | (row << (8 - i))) & 0xFF
        # Bit 7 of r is the coefficient of input bit 7 for output bit 7 - i.
        rows.append(r)
    # rows above are indexed by output bit 7 - i with column j = input bit j.
    return [rows[7 - i] for i in range(8)]


def aes_sbox():
    def rotl(b, n):
        return ((b << n) | (b >> (8 - n))) & 0xFF
    out = []
    for x in range(256):
        b = gf_inv(x, 0x11B)
        out.append(b ^ rotl(b, 1) ^ rotl(b, 2) ^ rotl(b, 3) ^ rotl(b, 4) ^ 0x63)
    return out


def main():
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    sm4 = read_sm4_sbox(os.path.join(here, SM4_SBOX_C))
    aes = aes_sbox()
    assert aes[0] == 0x63 and aes[1] == 0x7C and aes[0x53] == 0xED

    F = 0x1F5
    inv_f = [gf_inv(x, F) for x in range(256)]
    found = None
    for row in range(1, 256):
        a = circulant(row)
        try:
            mat_inv(a)
        except AssertionError:
            continue
        for c in range(256):
            if all(mat_apply(a, inv_f[mat_apply(a, x) ^ c]) ^ c == sm4[x] for x in range(256)):
                found = (a, c)
                break
        if found:
            break
    if not found:
        sys.exit("no circulant form of the SM4 S-box found")
    a, c = found

    # An isomorphism phi from GF(2)[x]/f to GF(2)[x]/0x11B: x maps to a root
    # beta of f in the AES field, x^i to beta^i.
    def f_at(beta):
        acc = 0
        p = 1
        for i in range(9):
            if (F >> i) & 1:
                acc ^= p
            p = gf_mul(p, beta, 0x11B)
        return acc
    beta = next(b for b in range(2, 256) if f_at(b) == 0)
    powers = [1]
    for _ in range(7):
        powers.append(gf_mul(powers[-1], beta, 0x11B))
    phi = mat_of(lambda x: _lin(x, powers))
    phi_inv = mat_inv(phi)

    # AES S-box: s = L(inv(y)) + 0x63, so inv(y) = L^-1(s + 0x63).
    l_aes = mat_of(lambda v: aes[gf_inv(v, 0x11B)] ^ 0x63)
    l_aes_inv = mat_inv(l_aes)

    # sm4(x) = A phi^-1 L^-1 (aes(phi A x + phi c) + 0x63) + c
    m_in = mat_mul(phi, a)
    c_in = mat_apply(phi, c)
    m_out = mat_mul(a, mat_mul(phi_inv, l_aes_inv))
    c_out = mat_apply(m_out, 0x63) ^ c

    def fin(x):
        return mat_apply(m_in, x) ^ c_in

    def fout(y):
        return mat_apply(m_out, y) ^ c_out

    for x in range(256):
        assert fout(aes[fin(x)]) == sm4[x], x

    def nibbles(m, const):
        lo = [mat_apply(m, n) ^ const for n in range(16)]
        hi = [mat_apply(m, n << 4) for n in range(16)]
        return lo, hi

    def show(name, values):
        print("/* %s */" % name)
        print("    " + ", ".join("0x%02X" % v for v in values) + ",")

    for name, (m, const) in (("in", (m_in, c_in)), ("out", (m_out, c_out))):
        lo, hi = nibbles(m, const)
        show(name + ", low nibble (with the constant)", lo)
        show(name + ", high nibble", hi)


def _lin(x, images):
    y = 0
    for j in range(8):
        if (x >> j) & 1:
            y ^= images[j]
    return y


if __name__ == "__main__":
    main()
