// icongen: draws the KR2 Corvane window icon (a download arrow over a bar in the accent colour
// on a dark rounded square) at 16, 32, 64, 128 and 256 pixels and writes each as an 8-bit
// RGBA, non-interlaced PNG: <dir>/kr2-corvane-<side>.png.
//
// The shapes are laid out on a 16-unit grid so that at 16 pixels every straight edge falls on
// a pixel boundary; larger sizes scale the same layout. Coverage comes from 16 x 16 samples per
// pixel, and colours are mixed in linear light and stored as sRGB.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Colour {
    double r, g, b;  // linear light
};

double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double linear_to_srgb(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }
Colour from_srgb8(int r, int g, int b) {
    return {srgb_to_linear(r / 255.0), srgb_to_linear(g / 255.0), srgb_to_linear(b / 255.0)};
}

// The program's accent colour, given in linear light.
const Colour ACCENT = {0.83489, 0.12457, 0.0};
const Colour GROUND_TOP = from_srgb8(44, 46, 54);
const Colour GROUND_BOTTOM = from_srgb8(24, 25, 30);
const Colour RIM = from_srgb8(70, 72, 82);

// Shapes in grid units (0..16), tested at one sample point.
bool in_rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double r) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    double cx = x < x0 + r ? x0 + r : x > x1 - r ? x1 - r : x;
    double cy = y < y0 + r ? y0 + r : y > y1 - r ? y1 - r : y;
    double dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= r * r;
}

bool in_triangle(double x, double y, const double* p) {
    auto side = [&](int a, int b) {
        return (p[2 * b] - p[2 * a]) * (y - p[2 * a + 1]) - (p[2 * b + 1] - p[2 * a + 1]) * (x - p[2 * a]);
    };
    double d0 = side(0, 1), d1 = side(1, 2), d2 = side(2, 0);
    return (d0 >= 0 && d1 >= 0 && d2 >= 0) || (d0 <= 0 && d1 <= 0 && d2 <= 0);
}

bool in_ground(double x, double y) { return in_rounded_rect(x, y, 0, 0, 16, 16, 3.25); }

bool in_symbol(double x, double y) {
    static const double head[6] = {3, 6, 13, 6, 8, 11};
    return in_rounded_rect(x, y, 7, 2, 9, 6.5, 0.4)      // shaft
           || in_triangle(x, y, head)                    // arrow head
           || in_rounded_rect(x, y, 3, 12, 13, 14, 0.5);  // the bar the arrow points at
}

// A faint lighter rim just inside the ground's top edge, only where it spans a pixel or more.
bool in_rim(double x, double y, double unitsPerPixel) {
    double w = unitsPerPixel;
    return in_ground(x, y) && !in_rounded_rect(x, y, w, w, 16 - w, 16 + 3.25, 3.25 - w) && y < 8;
}

std::vector<unsigned char> draw(int side) {
    const int samples = 16;
    double unit = 16.0 / side;  // grid units per pixel
    std::vector<unsigned char> rgba((size_t)side * side * 4);
    for (int py = 0; py < side; ++py) {
        for (int px = 0; px < side; ++px) {
            double ground = 0, symbol = 0, rim = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    double x = (px + (sx + 0.5) / samples) * unit, y = (py + (sy + 0.5) / samples) * unit;
                    if (!in_ground(x, y)) continue;
                    ground += 1;
                    if (in_symbol(x, y)) symbol += 1;
                    else if (side >= 64 && in_rim(x, y, unit)) rim += 1;
                }
            }
            double n = samples * samples;
            double t = (py + 0.5) / side;
            Colour base = {GROUND_TOP.r + (GROUND_BOTTOM.r - GROUND_TOP.r) * t,
                           GROUND_TOP.g + (GROUND_BOTTOM.g - GROUND_TOP.g) * t,
                           GROUND_TOP.b + (GROUND_BOTTOM.b - GROUND_TOP.b) * t};
            Colour c = {0, 0, 0};
            if (ground > 0) {
                // Inside the ground: mix by the share of samples each part covers.
                double s = symbol / ground, r = rim / ground * 0.6, g = 1 - s - r;
                c = {base.r * g + ACCENT.r * s + RIM.r * r, base.g * g + ACCENT.g * s + RIM.g * r,
                     base.b * g + ACCENT.b * s + RIM.b * r};
            }
            unsigned char* out = &rgba[((size_t)py * side + px) * 4];
            out[0] = (unsigned char)std::lround(linear_to_srgb(c.r) * 255);
            out[1] = (unsigned char)std::lround(linear_to_srgb(c.g) * 255);
            out[2] = (unsigned char)std::lround(linear_to_srgb(c.b) * 255);
            out[3] = (unsigned char)std::lround(ground / n * 255);
        }
    }
    return rgba;
}

bool write_png(const std::string& path, int side, const std::vector<unsigned char>& rgba) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    for (int y = 0; y < side; ++y) png_write_row(png, &rgba[(size_t)y * side * 4]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: icongen OUTPUT_DIR\n");
        return 2;
    }
    for (int side : {16, 32, 64, 128, 256}) {
        std::string path = std::string(argv[1]) + "/kr2-corvane-" + std::to_string(side) + ".png";
        if (!write_png(path, side, draw(side))) {
            std::fprintf(stderr, "icongen: could not write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}
