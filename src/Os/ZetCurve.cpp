// Transition curves and the utilities module (version row, process-wide curves).
#include "Os/ZetCurve.h"

#include "Os/ZetInit.h"
#include "Os/ZetUtils.h"

namespace {

// The curves are symmetric about (0.5, 0.5): evaluate the lower half only.
template <typename F> double Symmetric(double x, F lowerHalf) {
    // The upper half is the lower half turned about the centre: x = 0.8 gives 1 - f(0.2). Any x
    // above 1 becomes negative here, so a lower half that returns 0 there makes the result 1.
    if (x > 0.5)
        return 1.0 - lowerHalf(1.0 - x);
    return lowerHalf(x);
}

double LinearEvaluate(const ZetCurve *, double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

double QuadraticEvaluate(const ZetCurve *curve, double x) {
    const auto *c = reinterpret_cast<const ZetQuadraticCurve *>(curve);
    return Symmetric(x, [c](double y) {
        // The parabola runs from 0 to a, then the straight line up to the centre at 0.5.
        if (y <= 0.0)
            return 0.0;
        if (y <= c->a)
            return c->c0 + c->c1 * y + c->c2 * y * y;
        return c->k0 + c->k1 * y;
    });
}

double CubicEvaluate(const ZetCurve *curve, double x) {
    const auto *c = reinterpret_cast<const ZetCubicCurve *>(curve);
    return Symmetric(x, [c](double y) {
        // The pieces meet at b, a - b and a, and the tests must stay in this ascending order
        // because each one relies on those before it.
        if (y < 0.0)
            return 0.0;
        if (y < c->b)
            return c->p0 + y * (c->p1 + y * (c->p2 + y * c->p3));
        if (y < c->aMinusB)
            return c->q0 + y * (c->q1 + y * c->q2);
        if (y < c->a)
            return c->r0 + y * (c->r1 + y * (c->r2 + y * c->r3));
        return c->s0 + c->s1 * y;
    });
}

constexpr ZetCurveTable kLinearTable = {LinearEvaluate};
constexpr ZetCurveTable kQuadraticTable = {QuadraticEvaluate};
constexpr ZetCurveTable kCubicTable = {CubicEvaluate};

} // namespace

ZetLinearCurve *ZetLinearCurveConstruct(ZetLinearCurve *curve) {
    curve->base.table = &kLinearTable;
    return curve;
}

void ZetLinearCurveDestruct(ZetLinearCurve *) {}

ZetQuadraticCurve *ZetQuadraticCurveConstruct(ZetQuadraticCurve *curve, double a) {
    // Written as a negated condition so that NaN is refused too; nothing has been stored in the
    // curve by then.
    if (!(a > 0.0 && a < 0.5))
        return nullptr;
    curve->base.table = &kQuadraticTable;
    curve->a = a;
    curve->c0 = 0.0;
    curve->c1 = 0.0;
    // The constants make value and slope agree where the pieces meet. With a = 0.25, c2 is 2.667,
    // k0 is -0.167 and k1 is 1.333: both pieces give 0.167 at 0.25 with slope 1.333, and the line
    // reaches 0.5 at 0.5.
    curve->c2 = 0.5 / (a * (1.0 - a));
    curve->k0 = -0.5 * a / (1.0 - a);
    curve->k1 = 1.0 / (1.0 - a);
    return curve;
}

void ZetQuadraticCurveDestruct(ZetQuadraticCurve *) {}

ZetCubicCurve *ZetCubicCurveConstruct(ZetCubicCurve *curve, double a, double b) {
    if (!(b > 0.0 && b < a - b && a < 0.5))
        return nullptr;
    // The second derivative rises linearly up to b, stays constant up to a - b, falls to 0 at a,
    // and the rest is a straight line. With a = 0.375 and b = 0.125, s0 is -0.3 and s1 is 1.6, so
    // the line starts at 0.3 and passes through 0.5 at the centre. Changing one constant alone
    // breaks a join.
    const double e = b * (a - b);
    const double f = e - a * e;
    const double g = 6.0 * f;
    const double l = 2.0 * f;
    const double amb = a - b;
    curve->base.table = &kCubicTable;
    curve->b = b;
    curve->aMinusB = amb;
    curve->a = a;
    curve->p0 = curve->p1 = curve->p2 = 0.0;
    curve->p3 = 1.0 / g;
    curve->q0 = b * b * b / g;
    curve->q1 = -b * b / l;
    curve->q2 = b / l;
    curve->r0 = (b * b * b + amb * amb * amb) / g;
    curve->r1 = -(b * b + amb * amb) / l;
    curve->r2 = a / l;
    curve->r3 = -1.0 / g;
    curve->s0 = -(a * e) / l;
    curve->s1 = e / f;
    return curve;
}

void ZetCubicCurveDestruct(ZetCubicCurve *) {}

double ZetPolynomialEvaluate(int degree, const double *coefficients, double x) {
    double result = 0.0;
    // Coefficients are stored lowest power first and there must be degree + 1 of them. For {1, 3,
    // 2} at x = 2 the result goes 2, 7, 15. A negative degree gives 0.
    for (int i = degree; i >= 0; --i)
        result = result * x + coefficients[i];
    return result;
}

namespace {

ZetLinearCurve gLinear;
ZetQuadraticCurve gQuadratic;
ZetCubicCurve gCubic;
int32_t gCurvesCounter = 0;
int32_t gUtilsCounter = 0;

ZetBool BuildLinear() { return ZetLinearCurveConstruct(&gLinear) != nullptr; }
// The parameters here and in BuildCubic must satisfy the constructors' range checks, or the curves
// module cannot start.
ZetBool BuildQuadratic() { return ZetQuadraticCurveConstruct(&gQuadratic, 0.25) != nullptr; }
ZetBool BuildCubic() { return ZetCubicCurveConstruct(&gCubic, 0.375, 0.125) != nullptr; }
void DropLinear() { ZetLinearCurveDestruct(&gLinear); }
void DropQuadratic() { ZetQuadraticCurveDestruct(&gQuadratic); }
void DropCubic() { ZetCubicCurveDestruct(&gCubic); }

const ZetInitTableEntry kCurvesTable[] = {
    {BuildLinear, DropLinear},
    {BuildQuadratic, DropQuadratic},
    {BuildCubic, DropCubic},
};

// The version entry has no undo step, hence the null. The curves entry uses the counted calls, so
// the utilities module shares the curves with others who start them directly.
const ZetInitTableEntry kUtilsTable[] = {
    {ZetVersionInitialize, nullptr},
    {ZetCurvesInitialize, ZetCurvesUninitialize},
};

} // namespace

ZetBool ZetCurvesInitialize(void) {
    return ZetInitTableInitializeCounted(kCurvesTable, ZET_COUNTOF(kCurvesTable), &gCurvesCounter);
}
void ZetCurvesUninitialize(void) {
    ZetInitTableUninitializeCounted(kCurvesTable, ZET_COUNTOF(kCurvesTable), &gCurvesCounter);
}
// The getters return static storage that the caller must not free. Before the first build the
// table pointer is null, so ZetCurveEvaluate must not be called on it yet.
const ZetCurve *ZetCurvesGetLinear(void) { return &gLinear.base; }
const ZetCurve *ZetCurvesGetQuadratic(void) { return &gQuadratic.base; }
const ZetCurve *ZetCurvesGetCubic(void) { return &gCubic.base; }

ZetBool ZetUtilsInitialize(void) {
    return ZetInitTableInitializeCounted(kUtilsTable, ZET_COUNTOF(kUtilsTable), &gUtilsCounter);
}
void ZetUtilsUninitialize(void) {
    ZetInitTableUninitializeCounted(kUtilsTable, ZET_COUNTOF(kUtilsTable), &gUtilsCounter);
}
