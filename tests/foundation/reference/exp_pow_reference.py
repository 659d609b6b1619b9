# Reference values of e^x and x^y at 50 significant digits (mpmath), rounded to double.
# Run: python3 tests/foundation/reference/exp_pow_reference.py > tests/foundation/reference/exp_pow_reference.csv
import mpmath

mpmath.mp.dps = 50
exp_args = [1.0, -1.0, 0.5, -0.5, 10.0, -10.0, 100.0, -100.0, 700.0, -700.0, 709.78, -708.0, 1e-10, 0.34657359]
pow_args = [(2.0, 0.5), (10.0, 2.5), (1.000000001, 3e9), (7.5, -3.25), (0.3, 17.75), (123.456, 1.0 / 3.0), (2.0, 1000.5), (1e-5, 61.5)]
print("# function,x,y,value")
for x in exp_args:
    print("exp,%r,0,%s" % (x, mpmath.nstr(mpmath.exp(mpmath.mpf(x)), 20, min_fixed=1, max_fixed=0)))
for x, y in pow_args:
    print("pow,%r,%r,%s" % (x, y, mpmath.nstr(mpmath.power(mpmath.mpf(x), mpmath.mpf(y)), 20, min_fixed=1, max_fixed=0)))
