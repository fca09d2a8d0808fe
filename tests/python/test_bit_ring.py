"""Rings of flags kept as bits read as the rings of booleans they replace."""
import numpy as np
import pytest

from ixotools.detect import bit_ring


@pytest.mark.parametrize("bits", [3, 64, 65, 130])
def test_a_bit_ring_holds_what_a_ring_of_booleans_holds(bits):
    rng = np.random.default_rng(bits)
    rows = 7
    ring = np.zeros((rows, bit_ring.words(bits)), np.uint64)
    flags = np.zeros((rows, bits), bool)
    for _ in range(300):
        chosen = np.flatnonzero(rng.random(rows) < 0.6)
        positions = rng.integers(0, bits, len(chosen))
        values = rng.random(len(chosen)) < 0.5
        bit_ring.put(ring, chosen, positions, values)
        flags[chosen, positions] = values
        assert bit_ring.count(ring).tolist() == flags.sum(axis=1).tolist()
    for row in range(rows):
        assert bit_ring.unpack(ring[row], bits).tolist() == flags[row].tolist()
