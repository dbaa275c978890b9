// Distances and bearings between positions on a sphere of the earth's mean radius. Pure; any
// thread.
#include <cmath>
#include <numbers>

#include "aprs/aprs.h"

namespace {

constexpr double kEarthRadiusKm = 6371.0;
constexpr double kRadians = std::numbers::pi / 180.0;

}  // namespace

// Haversine formula, inputs in degrees. Longitudes need no wrapping: from 179 to -179 on the
// equator, dl is -358 degrees, and its squared half-sine equals that of 2 degrees, about 222 km.
double AprsDistanceKm(double lat1, double lon1, double lat2, double lon2) {
  double p1 = lat1 * kRadians, p2 = lat2 * kRadians;
  double dp = p2 - p1, dl = (lon2 - lon1) * kRadians;
  double a = std::sin(dp / 2) * std::sin(dp / 2) +
             std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  // Rounding can lift a just above 1 for nearly opposite points, and asin would then return NaN.
  if (a > 1.0) a = 1.0;
  return 2.0 * kEarthRadiusKm * std::asin(std::sqrt(a));
}

// Initial great-circle course in degrees clockwise from north, from the first point towards the
// second.
double AprsBearing(double lat1, double lon1, double lat2, double lon2) {
  double p1 = lat1 * kRadians, p2 = lat2 * kRadians, dl = (lon2 - lon1) * kRadians;
  double y = std::sin(dl) * std::cos(p2);
  double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
  double degrees = std::atan2(y, x) / kRadians;
  if (degrees < 0) degrees += 360.0;
  // A tiny negative angle such as -1e-15 plus 360 rounds to exactly 360.0; this keeps the result
  // below 360.
  if (degrees >= 360.0) degrees -= 360.0;
  return degrees;
}
