#!/usr/bin/env python3
"""Best rational approximations for the rational-approximation tests, from Python's fractions.

Each input line holds a value (repr of a double) and a bound. Below 1 the answer is
Fraction(v).limit_denominator(bound); above 1 it is the fraction closest to v whose numerator
(the larger term) is at most the bound, found by trying every numerator. Each output line holds
numerator, denominator and 1, or 0 in the last place when two distinct fractions tie.
"""
import math
import sys
from fractions import Fraction


def best_above_one(v, bound):
    x = Fraction(v)
    best, best_err, tie = None, None, False
    for num in range(1, bound + 1):
        base = num / x
        for den in {math.floor(base), math.ceil(base)}:
            if den < 1:
                continue
            f = Fraction(num, den)
            err = abs(x - f)
            if best is None or err < best_err:
                best, best_err, tie = f, err, False
            elif err == best_err and f != best:
                tie = True
    return best, tie


def main():
    out = []
    for line in open(sys.argv[1]):
        v_text, b_text = line.split()
        v, bound = float(v_text), int(b_text)
        if v < 1:
            f, tie = Fraction(v).limit_denominator(bound), False
        else:
            f, tie = best_above_one(v, max(bound, int(v)))
        out.append(f"{f.numerator} {f.denominator} {0 if tie else 1}")
    open(sys.argv[2], "w").write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
