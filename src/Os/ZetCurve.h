// Transition curves: S-shaped easing functions on [0, 1], symmetric about
// (0.5, 0.5). Each record starts with its one-entry table; the base utilities
// module builds one process-wide curve of each kind.
#pragma once

#include "Os/ZetTypes.h"

struct ZetCurve;
typedef struct ZetCurveTable {
    double (*evaluate)(const struct ZetCurve *curve, double x);
} ZetCurveTable;

typedef struct ZetCurve {
    const ZetCurveTable *table;
} ZetCurve;

typedef struct ZetLinearCurve {
    ZetCurve base;
} ZetLinearCurve;

// Parabolic ends joined by a straight middle section.
typedef struct ZetQuadraticCurve {
    ZetCurve base;
    double a;
    double c0, c1, c2;
    double k0, k1;
} ZetQuadraticCurve;

typedef struct ZetCubicCurve {
    ZetCurve base;
    double b, aMinusB, a;
    double p0, p1, p2, p3;
    double q0, q1, q2;
    double r0, r1, r2, r3;
    double s0, s1;
} ZetCubicCurve;

ZetLinearCurve *ZetLinearCurveConstruct(ZetLinearCurve *curve);
void ZetLinearCurveDestruct(ZetLinearCurve *curve);
// Null unless 0 < a < 0.5.
ZetQuadraticCurve *ZetQuadraticCurveConstruct(ZetQuadraticCurve *curve, double a);
void ZetQuadraticCurveDestruct(ZetQuadraticCurve *curve);
// Null unless b > 0, b < a - b and a < 0.5.
ZetCubicCurve *ZetCubicCurveConstruct(ZetCubicCurve *curve, double a, double b);
void ZetCubicCurveDestruct(ZetCubicCurve *curve);

inline double ZetCurveEvaluate(const ZetCurve *curve, double x) { return curve->table->evaluate(curve, x); }

// Horner evaluation of c[degree] x^degree + ... + c[0].
double ZetPolynomialEvaluate(int degree, const double *coefficients, double x);

// The process-wide curves: linear, quadratic with a = 0.25, cubic with
// a = 0.375 and b = 0.125; valid while the curves module is up.
ZetBool ZetCurvesInitialize(void);
void ZetCurvesUninitialize(void);
const ZetCurve *ZetCurvesGetLinear(void);
const ZetCurve *ZetCurvesGetQuadratic(void);
const ZetCurve *ZetCurvesGetCubic(void);
