// camsim: what the camera sees (made a JPEG in camsim_jpeg.cpp).
//
// The camera stands 8 m above the middle of a yard. Around it, near to far:
// trees, a brick building with a door, a warehouse with two roller doors, a
// guard house, stacked containers and an office block; a chain-link fence
// 40 m out with a sliding gate and a road beyond it; trees and fields, a city
// skyline on the horizon, and clouds. A view is cut from this at the camera's
// pan, tilt and zoom with one angle per pixel across and down (close enough
// for views at most 60 degrees wide): walls are upright cylinder pieces at
// their distance, so each column holds a few spans of elevation worked out
// once, and a pixel costs a few comparisons and the texture of what it hits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "camsim.h"

namespace camsim {
namespace {

constexpr float kRad = 3.14159265f / 180;
constexpr float kEye = 8;                        // the camera above the yard, m
constexpr float kFence = 40, kFenceTop = 2.2f;   // the fence: distance and height, m
constexpr float kGateFrom = 160, kGateTo = 172;  // bearings of the gate, degrees
constexpr float kRoad = 166;                     // bearing of the road through it
constexpr float kWideFov = 60, kZoomRange = 10;  // degrees across at zoom 0; zoom 1 is 10x

struct Colour {
    float r, g, b;
};
Colour Mix(Colour a, Colour b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
Colour Scale(Colour a, float k) { return {a.r * k, a.g * k, a.b * k}; }

uint32_t Hash(uint32_t h) {  // the finaliser of MurmurHash3
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    return h ^ (h >> 16);
}
int Floor(float x) {
    const int i = static_cast<int>(x);
    return i - (x < static_cast<float>(i));
}
// A value in [0, 1) for each corner of a grid, repeating every 128 corners
// (a table: hashing at every pixel cost more than the rest of the drawing).
struct LatticeTable {
    float values[128 * 128];
    LatticeTable() {
        for (uint32_t n = 0; n < 128 * 128; ++n)
            values[n] = (Hash(n + 0x632be5abu) & 0xffff) / 65536.0f;
    }
};
const LatticeTable kLattice;
float Lattice(int i, int j) { return kLattice.values[(j & 127) << 7 | (i & 127)]; }
// A value in [0, 1), the same over each square of `size` m.
float Cell(float u, float v, float size) {
    const float k = 1 / size;
    return Lattice(Floor(u * k), Floor(v * k));
}
// A value in [0, 1) that varies smoothly over squares of `size` m.
float Smooth(float u, float v, float size) {
    const float k = 1 / size, x = u * k, y = v * k;
    const int i = Floor(x), j = Floor(y);
    float tx = x - i, ty = y - j;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const float a = Lattice(i, j), b = Lattice(i + 1, j);
    const float c = Lattice(i, j + 1), d = Lattice(i + 1, j + 1);
    return a + (b - a) * tx + (c - a + (d - c - b + a) * tx) * ty;
}
float Mod(float a, float m) { return a - m * Floor(a * (1 / m)); }
// Degrees from `from` clockwise to `bearing`, in [0, 360).
float Past(float bearing, float from) { return Mod(bearing - from, 360); }

enum class Kind { kOffice, kBrick, kWarehouse, kGuardHouse, kContainer, kTree, kFence };

// A wall facing the camera from bearing `from` to `to` (degrees clockwise
// from pan 0; `to` may pass 360), `base` to `top` m above the ground at
// `distance` m; or a tree, its crown a circle of `radius` m reaching `top`.
struct Thing {
    Kind kind;
    float from, to, distance, base, top;
    Colour colour;
    float door = -1, door2 = -1;  // bearings of its doors
    float radius = 0;
    float doorAt = 0, door2At = 0;  // metres along the wall to its doors
};

Thing Tree(float bearing, float distance, float top, float radius) {
    const float half = std::atan(radius / distance) / kRad;
    return {Kind::kTree, bearing - half, bearing + half, distance, 0, top, {52, 96, 44}, -1,
            -1,          radius};
}

// The default presets 1 Home, 2 Door, 5 Gate and 9 Yard look at the office,
// the brick building's door, the gate and the stacked containers.
const std::vector<Thing>& Things() {
    static const std::vector<Thing> things = [] {
        std::vector<Thing> t = {
            {Kind::kOffice, 328, 380, 36, 0, 10.5f, {188, 182, 170}, 345.3f},
            {Kind::kBrick, 258, 298, 30, 0, 9, {150, 72, 56}, 277.6f},
            {Kind::kWarehouse, 78, 128, 26, 0, 7, {122, 136, 150}, 92, 112},
            {Kind::kGuardHouse, 146, 156, 36, 0, 3, {214, 208, 192}, 151},
            {Kind::kContainer, 216, 226, 34, 0, 2.6f, {168, 52, 40}},
            {Kind::kContainer, 226.3f, 236.3f, 34, 0, 2.6f, {40, 82, 150}},
            {Kind::kContainer, 236.6f, 246.6f, 34, 0, 2.6f, {180, 130, 40}},
            {Kind::kContainer, 220, 230, 34, 2.6f, 5.2f, {64, 122, 72}},
            {Kind::kContainer, 230.3f, 240.3f, 34, 2.6f, 5.2f, {150, 150, 146}},
            {Kind::kContainer, 226, 236, 34, 5.2f, 7.8f, {40, 110, 130}},
            {Kind::kFence, 0, 360, kFence, 0, kFenceTop, {150, 150, 150}},
        };
        const float trees[][4] = {
            {45, 27, 9, 2.8f},   {52, 29, 8, 2.5f},   {61, 26, 10, 3.2f},  {310, 24, 8.5f, 2.6f},
            {318, 26, 9.5f, 3},  {139, 33, 7, 2.2f},  {192, 55, 11, 3.5f}, {200, 60, 12, 4},
            {208, 52, 10, 3.2f}, {246, 58, 12, 4},    {253, 62, 10, 3.5f}, {28, 70, 12, 4},
            {134, 65, 11, 4},    {178, 72, 12, 4.5f}, {300, 80, 13, 5},    {10, 90, 14, 5},
            {100, 85, 12, 4.5f}, {215, 75, 11, 4},    {70, 60, 10, 3.5f},  {330, 66, 11, 4}};
        for (const auto& tr : trees) t.push_back(Tree(tr[0], tr[1], tr[2], tr[3]));
        for (Thing& w : t) {
            w.doorAt = w.distance * Past(w.door, w.from) * kRad;
            w.door2At = w.distance * Past(w.door2, w.from) * kRad;
        }
        return t;
    }();
    return things;
}

struct Puff {  // one round part of a cloud: bearing and elevation, radii, degrees
    float bearing, elevation, width, height;
};
const std::vector<Puff>& Puffs() {
    static const std::vector<Puff> puffs = [] {
        std::vector<Puff> p;
        for (uint32_t i = 0; i < 10; ++i) {
            const uint32_t h = Hash(i + 1000);
            const float bearing = i * 36.0f + (h % 20), elevation = 9 + (h >> 8) % 16;
            const float width = 5 + (h >> 16) % 6;
            for (uint32_t j = 0; j < 4; ++j) {
                const uint32_t k = Hash(h + j);
                p.push_back({bearing + (j - 1.5f) * width * 0.45f, elevation + (k % 100) / 80.0f,
                             width * (0.45f + (k >> 8) % 40 / 100.0f),
                             1.2f + (k >> 16) % 100 / 60.0f});
            }
        }
        return p;
    }();
    return puffs;
}

// The skyline's height (degrees) and shade at a bearing.
float Skyline(float bearing, float* shade) {
    const uint32_t h = Hash(static_cast<uint32_t>(bearing / 1.7f) + 7777);
    *shade = 0.9f + ((h >> 16) & 0xff) / 255.0f * 0.2f;
    if (h % 9 == 0) return 0;
    float height = 0.5f + ((h >> 8) & 0xff) / 255.0f * 2.0f;
    return h % 23 == 5 ? height + 2.5f : height;
}

// One column's piece of a thing: its elevations as tangents (`lo`, `hi`), the
// metres along it (for a tree: from its middle).
struct Span {
    float lo, hi;
    const Thing* thing;
    float u;
};

class Renderer {
public:
    Renderer(const Position& at, int width, int height) : width_(width), height_(height) {
        const float zoom = std::min(1.0f, std::max(0.0f, static_cast<float>(at.zoom)));
        const float fov = kWideFov / (1 + (kZoomRange - 1) * zoom);
        degPerPx_ = fov / width;
        metresPerPxAtFence_ = kFence * degPerPx_ * kRad;
        const float pan = static_cast<float>(at.pan) * 180, tilt = static_cast<float>(at.tilt) * 45;
        rows_.resize(height);
        for (int y = 0; y < height; ++y) {
            Row& r = rows_[y];
            r.elevation = tilt - (y + 0.5f - height / 2.0f) * degPerPx_;
            r.tan = std::tan(r.elevation * kRad);
            r.ground = r.tan < 0 ? kEye / -r.tan : 0;
            r.haze = 1 - std::exp(-r.ground / 700);
            r.ring = r.tan < 0 ? Floor(std::log(r.ground) * 8) : 0;
            r.sky = Mix(Colour{198, 216, 232}, Colour{88, 140, 205},
                        std::sqrt(std::min(1.0f, std::max(0.0f, r.elevation) / 30)));
        }
        columns_.resize(width);
        for (int x = 0; x < width; ++x)
            SetColumn(columns_[x], Mod(pan + (x + 0.5f - width / 2.0f) * degPerPx_, 360));
    }

    void Draw(unsigned char* rgb) const {
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) {
                const Colour c = Pixel(rows_[y], columns_[x]);
                unsigned char* p = rgb + (static_cast<size_t>(y) * width_ + x) * 3;
                p[0] = Byte(c.r);
                p[1] = Byte(c.g);
                p[2] = Byte(c.b);
            }
    }

private:
    struct Row {
        float elevation, tan;  // degrees, and its tangent
        float ground, haze;    // the distance to the ground there (or 0), and the haze over it
        int ring;              // of fields, beyond the fence
        Colour sky;
    };
    struct Column {
        float bearing, sin, cos, skyline, skylineShade, light;
        float road;               // sine of the angle to the road's bearing
        bool towardsRoad;         // on its side of the camera
        std::vector<Span> spans;  // nearest first
        std::vector<const Puff*> puffs;
    };

    static unsigned char Byte(float v) {
        return static_cast<unsigned char>(std::min(255.0f, std::max(0.0f, v)));
    }

    void SetColumn(Column& c, float bearing) const {
        c.bearing = bearing;
        c.sin = std::sin(bearing * kRad);
        c.cos = std::cos(bearing * kRad);
        c.skyline = Skyline(bearing, &c.skylineShade);
        c.light = 0.84f + 0.16f * std::cos((bearing - 120) * kRad);  // the sun in the east
        c.road = std::sin((bearing - kRoad) * kRad);
        c.towardsRoad = std::cos((bearing - kRoad) * kRad) > 0;
        for (const Thing& t : Things()) {
            const float past = Past(bearing, t.from);
            if (past > t.to - t.from) continue;
            const float d = t.distance;
            if (t.kind != Kind::kTree) {
                c.spans.push_back({(t.base - kEye) / d, (t.top - kEye) / d, &t, d * past * kRad});
                continue;
            }
            const float dx = d * std::tan((past - (t.to - t.from) / 2) * kRad);
            const float middle = t.top - t.radius;
            if (std::fabs(dx) < t.radius) {
                const float half = std::sqrt(t.radius * t.radius - dx * dx);
                c.spans.push_back({(middle - half - kEye) / d, (middle + half - kEye) / d, &t, dx});
            }
            if (std::fabs(dx) < 0.25f)  // the trunk (up into the crown)
                c.spans.push_back({-kEye / d, (middle - kEye) / d, &t, dx});
        }
        std::stable_sort(c.spans.begin(), c.spans.end(), [](const Span& a, const Span& b) {
            return a.thing->distance < b.thing->distance;
        });
        for (const Puff& p : Puffs())
            if (std::fabs(Mod(bearing - p.bearing + 180, 360) - 180) < p.width)
                c.puffs.push_back(&p);
    }

    Colour Pixel(const Row& r, const Column& c) const {
        float see = 1;  // how much of what lies behind a fence mesh shows
        Colour wire{};
        for (const Span& s : c.spans) {
            if (r.tan < s.lo || r.tan > s.hi) continue;
            const Thing& t = *s.thing;
            const float v = kEye + t.distance * r.tan;  // metres above the ground
            if (t.kind == Kind::kFence) {
                float mesh = 0;
                const Colour f = Fence(c, s.u, v, &mesh);
                if (mesh >= 1) return Mix(wire, f, see);
                wire = Mix(wire, f, see);  // remembered for the blend below
                see *= 1 - mesh;
                continue;
            }
            return Behind(Solid(t, c, s, v), wire, see);
        }
        return Behind(r.tan < 0 ? Ground(r, c) : Sky(r, c), wire, see);
    }

    // `c` seen through a mesh that leaves `see` of it (the mesh's colour `wire`).
    static Colour Behind(Colour c, Colour wire, float see) {
        return see >= 1 ? c : Mix(wire, c, see);
    }

    Colour Solid(const Thing& t, const Column& c, const Span& s, float v) const {
        switch (t.kind) {
            case Kind::kTree:
                return Wood(t, s, v);
            case Kind::kOffice:
                return Scale(Office(t, s.u, v), c.light);
            case Kind::kBrick:
                return Scale(Brick(t, s.u, v), c.light);
            case Kind::kWarehouse:
                return Scale(Warehouse(t, s.u, v), c.light);
            case Kind::kGuardHouse:
                return Scale(GuardHouse(t, s.u, v), c.light);
            case Kind::kContainer:
                return Scale(Container(t, s.u, v), c.light);
            case Kind::kFence:
                break;
        }
        return t.colour;
    }

    static Colour Glass(float v, float top, float bottom) {
        const float k = (v - bottom) / std::max(0.01f, top - bottom);
        return Mix(Colour{48, 64, 84}, Colour{120, 150, 178}, k * k);
    }

    Colour Office(const Thing& t, float u, float v) const {
        const float du = u - t.doorAt;
        if (v > t.top - 0.5f) return Scale(t.colour, 0.78f);
        if (std::fabs(du) < 4) {  // the lobby: glass, framed, under a sign
            if (v > 3.1f && v < 3.5f) return Colour{30, 52, 112};
            if (v < 3.0f) {
                const bool frame = Mod(du, 1.4f) < 0.07f || v < 0.12f || v > 2.9f;
                return frame ? Colour{70, 74, 80} : Glass(v, 3.0f, 0);
            }
        }
        const float fu = Mod(u, 3), fv = Mod(v, 3.5f);
        if (v > 3.5f && fu > 0.45f && fu < 2.55f && fv > 0.9f && fv < 2.9f)
            return Mod(u, 1.5f) < 0.05f ? Colour{80, 84, 90} : Glass(fv, 2.9f, 0.9f);
        return Scale(t.colour, Mod(u, 1.5f) < 0.04f ? 0.85f : 0.96f + 0.06f * Cell(u, v, 1.5f));
    }

    Colour Brick(const Thing& t, float u, float v) const {
        const float du = u - t.doorAt;
        if (v > t.top - 0.3f) return Colour{88, 86, 84};
        if (std::fabs(du) < 0.95f && v < 2.35f) {  // the door
            if (std::fabs(du) > 0.85f || v > 2.25f) return Colour{60, 62, 66};
            if (du > 0.55f && du < 0.65f && v > 0.95f && v < 1.1f) return Colour{200, 200, 190};
            return v < 0.9f ? Colour{70, 72, 78} : Glass(v, 2.25f, 0.9f);
        }
        if (std::fabs(du) < 1.3f && v > 2.42f && v < 2.6f) return Colour{52, 52, 56};  // a canopy
        if (du > 1.3f && du < 1.8f && v > 1.4f && v < 1.75f)
            return Colour{225, 225, 215};  // a plate
        const float fu = Mod(u, 4), fv = Mod(v, 3);
        const bool byDoor = v < 3 && std::fabs(u - fu + 1.9f - t.doorAt) < 2.5f;
        if (!byDoor && fu > 1 && fu < 2.8f && fv > 0.85f && fv < 2.25f) {
            const bool frame = fu < 1.07f || fu > 2.73f || fv < 0.92f || fv > 2.18f ||
                               std::fabs(fu - 1.9f) < 0.03f;
            return frame ? Colour{222, 220, 210} : Glass(fv, 2.18f, 0.92f);
        }
        const int row = Floor(v * 4);
        const float shift = (row & 1) * 0.3f;
        if (Mod(v, 0.25f) < 0.03f || Mod(u + shift, 0.6f) < 0.03f) return Colour{172, 162, 150};
        return Scale(t.colour, 0.82f + 0.32f * Lattice(Floor((u + shift) * (1 / 0.6f)), row));
    }

    Colour Warehouse(const Thing& t, float u, float v) const {
        if (v > t.top - 0.2f) return Colour{70, 74, 80};
        if (v > 5.6f && v < 6.3f) return Colour{30, 60, 120};
        for (float door : {t.doorAt, t.door2At}) {
            const float du = std::fabs(u - door);
            if (du < 2.3f && v < 4.6f) {
                if (du > 2.15f || v > 4.45f) return Colour{60, 62, 66};
                return Scale(Colour{198, 168, 70}, Mod(v, 0.3f) < 0.04f ? 0.7f : 1.0f);
            }
        }
        return Scale(t.colour, Mod(u, 0.25f) < 0.12f ? 0.9f : 1.0f);
    }

    Colour GuardHouse(const Thing& t, float u, float v) const {
        const float du = std::fabs(u - t.doorAt);
        if (v > t.top - 0.35f) return Colour{62, 62, 66};
        if (du < 1.1f && v > 0.95f && v < 2.05f)
            return du > 1.0f || v < 1.05f || v > 1.95f ? Colour{90, 92, 96}
                                                       : Glass(v, 1.95f, 1.05f);
        return Scale(t.colour, 0.95f + 0.08f * Smooth(u, v, 1));
    }

    Colour Container(const Thing& t, float u, float v) const {
        const float length = t.distance * (t.to - t.from) * kRad;
        if (v - t.base < 0.12f || t.top - v < 0.12f || u < 0.15f || u > length - 0.15f)
            return Scale(t.colour, 0.62f);
        return Scale(t.colour, Mod(u, 0.28f) < 0.1f ? 0.82f : 1.0f);
    }

    // A tree's trunk, or its crown lit from the upper left.
    static Colour Wood(const Thing& t, const Span& s, float v) {
        const float middle = t.top - t.radius;
        if (v < middle - std::sqrt(std::max(0.0f, t.radius * t.radius - s.u * s.u)))
            return Scale(Colour{92, 66, 44}, 0.8f + 0.3f * Cell(s.u, v, 0.2f));  // the trunk
        const float light = 0.9f + 0.25f * ((v - middle) - s.u) / t.radius;
        const float u = s.u + t.from * 7;  // each tree its own leaves
        const float leaves = 0.6f + 0.4f * Smooth(u, v, 0.7f) + 0.25f * Cell(u, v, 0.15f);
        return Scale(t.colour, light * leaves);
    }

    // The fence (and the gate in it) at `u` m along it, `v` m up. `mesh`: how
    // much of what lies behind it the pixel hides (1: all).
    Colour Fence(const Column& c, float u, float v, float* mesh) const {
        *mesh = 1;
        if (v > kFenceTop - 0.06f || v < 0.05f) return Colour{118, 120, 124};
        if (c.bearing >= kGateFrom && c.bearing <= kGateTo) {  // the sliding gate
            const float g = u - kFence * kGateFrom * kRad;
            const float wide = kFence * (kGateTo - kGateFrom) * kRad;
            if (g < 0.2f || g > wide - 0.2f || Mod(g, 2.8f) < 0.1f) return Colour{70, 72, 76};
            if (v > 1.0f && v < 1.25f)
                return Mod(g + v, 0.5f) < 0.25f ? Colour{230, 190, 30} : Colour{30, 30, 30};
            if (Mod(g, 0.15f) < 0.035f) return Colour{96, 98, 102};
            *mesh = 0;
            return Colour{};
        }
        if (Mod(u, 3) < 0.09f) return Colour{82, 84, 88};  // a post
        const Colour wire{150, 152, 150};
        if (metresPerPxAtFence_ > 0.03f) {  // too far for single wires: a veil
            *mesh = 0.35f;
            return wire;
        }
        const float width = std::max(0.018f, metresPerPxAtFence_ * 0.6f);
        *mesh = Mod(u + v, 0.3f) < width || Mod(u - v, 0.3f) < width ? 1.0f : 0.0f;
        return wire;
    }

    Colour Ground(const Row& r, const Column& c) const {
        const float d = r.ground, x = d * c.sin, y = d * c.cos;
        Colour g;
        if (d < kFence - 0.4f) {
            // grain, and squares patched over the years
            g = Scale(Colour{106, 106, 104},
                      (Cell(x, y, 4) > 0.8f ? 0.91f : 0.96f) + 0.08f * Cell(x, y, 0.08f));
            const float arc = d * c.bearing * kRad;
            const bool stalls = c.bearing > 18 && c.bearing < 72 && d > 13 && d < 21 &&
                                (Mod(arc, 2.6f) < 0.12f || d < 13.12f || d > 20.88f);
            const bool lane =
                c.towardsRoad && std::fabs(d * c.road) < 0.1f && d > 4 && Mod(d, 3) < 1.6f;
            if (stalls) g = Colour{212, 212, 205};
            if (lane) g = Colour{214, 182, 44};
            if ((x - 5) * (x - 5) + (y + 8) * (y + 8) < 0.16f) g = Colour{58, 56, 54};
        } else if (d < kFence) {
            g = Colour{160, 158, 150};  // the kerb
        } else if (c.towardsRoad && std::fabs(d * c.road) < 3.5f) {
            g = std::fabs(d * c.road) < 0.08f && Mod(d, 6) < 3 ? Colour{220, 220, 210}
                                                               : Colour{88, 88, 90};
        } else {
            // Fields of grass and of something riper, in rings around the
            // camera cut into pieces; texture only near the fence (farther
            // out a pixel is larger than it and it would glitter).
            const float ripe = Lattice(Floor((c.bearing + r.ring * 37) * (1 / 11.0f)), r.ring);
            g = Mix(Colour{72, 112, 52}, Colour{118, 126, 66}, ripe > 0.6f ? ripe : 0);
            g = Scale(g,
                      d < 80 ? 0.82f + 0.14f * Smooth(x, y, 6) + 0.1f * Cell(x, y, 0.3f) : 0.94f);
        }
        return Mix(g, Colour{178, 188, 198}, r.haze);
    }

    Colour Sky(const Row& r, const Column& c) const {
        const float e = r.elevation;
        if (e < c.skyline) {
            const Colour city = Scale(Colour{118, 128, 148}, c.skylineShade);
            return Mod(e, 0.18f) < 0.035f ? Scale(city, 0.9f) : city;
        }
        const Colour sky = r.sky;
        float cloud = 0, under = 0;
        for (const Puff* p : c.puffs) {
            const float dx = (Mod(c.bearing - p->bearing + 180, 360) - 180) / p->width;
            const float dy = (e - p->elevation) / p->height;
            const float k = 1 - dx * dx - dy * dy;
            if (k > cloud) {
                cloud = k;
                under = dy;
            }
        }
        if (cloud <= 0) return sky;
        const Colour white = Scale(Colour{246, 246, 250}, 0.9f + 0.1f * std::max(-1.0f, under));
        return Mix(sky, white, std::min(1.0f, cloud * 2.5f) * 0.9f);
    }

    int width_, height_;
    float degPerPx_, metresPerPxAtFence_;
    std::vector<Row> rows_;
    std::vector<Column> columns_;
};

}  // namespace

Position PresetPosition(const std::string& token) {
    uint32_t h = 2166136261u;
    for (unsigned char c : token) h = (h ^ c) * 16777619u;
    h = Hash(h);
    Position p;
    p.pan = (h & 0xffff) / 65535.0 - 0.5;
    p.tilt = -0.03 - ((h >> 16) & 0xff) / 255.0 * 0.24;  // 1.4 to 12 degrees down
    p.zoom = (h >> 24) / 255.0 * 0.5;                    // 60 to 11 degrees across
    return p;
}

std::vector<unsigned char> Scene(const Position& at, int width, int height) {
    std::vector<unsigned char> rgb(static_cast<size_t>(std::max(0, width)) * std::max(0, height) *
                                   3);
    if (!rgb.empty()) Renderer(at, width, height).Draw(rgb.data());
    return rgb;
}

}  // namespace camsim
