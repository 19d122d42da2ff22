#!/usr/bin/env python3
"""Writes decimal_cases.txt: operations and the results Python's decimal gives.

Run from anywhere: python3 gen_decimal_cases.py. The output is committed, so
the C++ tests need no Python. Each line is

    precision|operation|a|b|result

where a and b are decimal texts (b empty for one-operand operations; for
quantize b is the target exponent; for fromdouble a is float.hex text) and
result is str() of the result, or !DivisionByZero, !InvalidOperation or
!Overflow when the context traps that condition. Contexts round half to even
with Emax 999999 and Emin -999999.

Python computes power through exp and ln and its results are only "almost
always correctly rounded"; where a power's value differs from the correctly
rounded one (the power at 60 digits, then rounded), the correctly rounded one
is written.
"""
import decimal
import os
import random

R = random.Random(20261219)


def ctx(prec):
    return decimal.Context(prec=prec, rounding=decimal.ROUND_HALF_EVEN, Emax=999999, Emin=-999999,
                           traps=[decimal.DivisionByZero, decimal.InvalidOperation, decimal.Overflow])


def number():
    kind = R.random()
    sign = R.choice(["", "", "-"])
    if kind < 0.2:
        return sign + str(R.randint(0, 1000))
    if kind < 0.45:
        digits = str(R.randint(1, 10 ** R.randint(1, 12)))
        pos = R.randint(0, len(digits))
        return sign + digits[:pos] + "." + digits[pos:] if pos < len(digits) else sign + digits
    if kind < 0.6:
        # long coefficients: rounding of every kind of tail
        n = R.randint(11, 30)
        digits = str(R.randint(10 ** (n - 1), 10 ** n - 1))
        if R.random() < 0.3:
            digits = digits[:10] + R.choice(["5", "50", "500000", "49999", "50001"])
        return sign + digits + "E" + str(R.randint(-20, 5))
    if kind < 0.7:
        return sign + "0" + R.choice(["", ".00", "E+3", "E-5", ".0000"])
    if kind < 0.8:
        # near the exponent bounds
        return sign + str(R.randint(1, 999999999)) + "E" + str(R.choice([999990, 999995, 999999, -999999, -1000000,
                                                                            -1000005, -1000010, 999991]))
    if kind < 0.85:
        return sign + R.choice(["NaN", "Infinity"])
    if kind < 0.9:
        return sign + R.choice(["1", "1.0", "1.00", "10", "0.1", "2", "5", "0.5", "25", "0.25", "9.999999999",
                                "99999999995", "0.000001", "1E-7", "123456789012345"])
    return sign + str(R.randint(1, 99)) + "E" + str(R.randint(-12, 12))


def result(f):
    try:
        return str(f())
    except decimal.DivisionByZero:
        return "!DivisionByZero"
    except decimal.Overflow:
        return "!Overflow"
    except decimal.InvalidOperation:
        return "!InvalidOperation"


def main():
    lines = []

    def emit(prec, op, a, b, f):
        lines.append("|".join([str(prec), op, a, b, result(f)]))

    for prec in (10, 10, 10, 28):
        c = ctx(prec)
        for _ in range(180):
            a, b = number(), number()
            A, B = decimal.Decimal(a), decimal.Decimal(b)
            emit(prec, "add", a, b, lambda: c.add(A, B))
            emit(prec, "sub", a, b, lambda: c.subtract(A, B))
            emit(prec, "mul", a, b, lambda: c.multiply(A, B))
            emit(prec, "div", a, b, lambda: c.divide(A, B))
        for _ in range(60):
            a = number()
            A = decimal.Decimal(a)
            emit(prec, "minus", a, "", lambda: c.minus(A))
            emit(prec, "plus", a, "", lambda: c.plus(A))
            emit(prec, "abs", a, "", lambda: c.abs(A))
            e = R.choice([0, 1, 2, -1, -2, -5, 3, 8, -10, 999999, -1000008, -1000009, 1000000])
            emit(prec, "quantize", a, str(e), lambda: c.quantize(A, decimal.Decimal((0, (1,), e))))
    c = ctx(10)
    # powers: integral exponents, exact and inexact fractional ones
    bases = ["1.1", "1.05", "2", "10", "0.5", "1.000000001", "0.999", "3", "7.25", "100", "1.0", "1.00",
             "0.1", "4", "9", "16", "0.25", "2.25", "1E+5", "1.21", "12.5", "0", "-2", "-0.5", "1.5E+10",
             "1.0000000005", "1.00000000100000000025", "123456.789", "0.0001", "-1.1", "2.000", "20"]
    exps = ["2", "3", "-1", "-2", "0", "1", "10", "0.5", "1.5", "-0.5", "0.25", "2.5", "0.1", "-3", "12",
            "1E+2", "0.333", "7", "1E+6", "-1E+6", "100", "40", "-40", "0.75", "1.25"]
    wide = ctx(60)

    def power(A, B):
        got = c.power(A, B)
        try:
            right = c.plus(wide.power(A, B))
        except (decimal.Overflow, decimal.InvalidOperation, decimal.DivisionByZero):
            return got
        return got if got.is_nan() or got == right else right

    pairs = [(a, b) for a in bases for b in exps]
    for _ in range(300):
        pairs.append((str(R.randint(1, 10 ** R.randint(1, 6))) + "E" + str(R.randint(-6, 2)),
                      R.choice([str(R.randint(-30, 30)), str(R.randint(-3000, 3000)) + "E-3",
                                str(R.randint(1, 99)) + "E-2"])))
    for a, b in pairs:
        A, B = decimal.Decimal(a), decimal.Decimal(b)
        emit(10, "pow", a, b, lambda: power(A, B))
    # exact reading and printing of text
    for _ in range(300):
        a = number()
        emit(10, "str", a, "", lambda: decimal.Decimal(a))
    for a in ["1e3", "1E+3", "0.000001", "0.0000001", "-0", "-0.00", "1e-7", "123.45e-10", "5.", ".5",
              "1e999999999", "12345678901234567890", "+7", "0e5", "100E-2", "-nan", "inf", "-INFINITY"]:
        emit(10, "str", a, "", lambda: decimal.Decimal(a))
    # exact values of doubles
    for _ in range(300):
        x = R.choice([R.uniform(-1000, 1000), R.random() * 10 ** R.randint(-30, 30), float(R.randint(-10**6, 10**6)),
                      R.randint(1, 1000) / 100, 2.0 ** R.randint(-1074, 1023)])
        emit(10, "fromdouble", x.hex(), "", lambda: decimal.Decimal(x))
    for x in [0.1, 0.2, 1.5e6, -0.0, 0.0, 5e-324, 1.7976931348623157e308, 1.25, 100.0]:
        emit(10, "fromdouble", x.hex(), "", lambda: decimal.Decimal(x))

    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "decimal_cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
