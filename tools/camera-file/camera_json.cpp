/*
 * Converts a camera record to JSON text and back, and separately measures how deeply an OpenCV
 * storage text nests. The writer and the reader use the same keys, so a usable camera printed by
 * one can be read by the other. The reader turns exceptions from the JSON library into false and a
 * reason, then checks the numbers themselves. The nesting scan shares nothing with the other two;
 * arCameraFromOpenCv runs it before the text reaches OpenCV.
 */
#include "tools/camera-file/camera_json.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

std::string arCameraToJson(const arCameraParam& c)
{
    nlohmann::json rows = nlohmann::json::array();
    for (int r = 0; r < 3; r++)
        rows.push_back({c.matrix[r][0], c.matrix[r][1], c.matrix[r][2], c.matrix[r][3]});
    // ordered_json keeps keys in the order they are assigned, where the plain json type sorts
    // them.
    nlohmann::ordered_json distortion;
    distortion["centre"] = {c.distortion[0], c.distortion[1]};
    distortion["factor"] = c.distortion[2];
    distortion["scale"] = c.distortion[3];
    // The outer object is put together by hand to get one key a line, since dump() without an
    // indent writes everything on one line. No newline ends the text; callers add it.
    std::string text = "{\n";
    text += "  \"width\": " + std::to_string(c.width) + ",\n";
    text += "  \"height\": " + std::to_string(c.height) + ",\n";
    text += "  \"matrix\": " + rows.dump() + ",\n";
    text += "  \"distortion\": " + distortion.dump() + "\n}";
    return text;
}

// A missing key makes at() throw and a wrong type makes get() throw, so both end in the one
// handler below, beside the errors thrown here. When the result is false, the record may be partly
// filled.
bool arCameraFromJson(const nlohmann::json& j, arCameraParam* c, std::string* why)
{
    try {
        std::memset(c, 0, sizeof *c);
        // A number written 640.0 is refused here as well, because the parser stores it as a real;
        // get() alone would quietly cut 640.5 to 640.
        if (!j.at("width").is_number_integer() || !j.at("height").is_number_integer())
            throw std::runtime_error("\"width\" and \"height\" must be whole numbers");
        // The range is tested in long long before narrowing: 4294967936 is 2^32 + 640 and could
        // otherwise turn into 640 as an int.
        const long long width = j.at("width").get<long long>(),
                        height = j.at("height").get<long long>();
        if (width < 1 || height < 1 || width > 16384 || height > 16384)
            throw std::runtime_error("width and height must lie in 1..16384");
        c->width = static_cast<int>(width);
        c->height = static_cast<int>(height);
        const auto& m = j.at("matrix");
        if (!m.is_array() || m.size() != 3) throw std::runtime_error("\"matrix\" must have 3 rows");
        for (int r = 0; r < 3; r++) {
            if (!m[r].is_array() || m[r].size() != 4)
                throw std::runtime_error("each matrix row needs 4 numbers");
            for (int k = 0; k < 4; k++) c->matrix[r][k] = m[r][k].get<double>();
        }
        const auto& d = j.at("distortion");
        const auto& centre = d.at("centre");
        if (!centre.is_array() || centre.size() != 2)
            throw std::runtime_error("\"centre\" needs 2 numbers");
        c->distortion[0] = centre[0].get<double>();
        c->distortion[1] = centre[1].get<double>();
        c->distortion[2] = d.at("factor").get<double>();
        c->distortion[3] = d.at("scale").get<double>();
    } catch (const std::exception& e) {
        *why = e.what();
        return false;
    }
    if (c->width < 1 || c->height < 1 || c->width > 16384 || c->height > 16384) {
        *why = "width and height must lie in 1..16384";
        return false;
    }
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 4; k++)
            if (!std::isfinite(c->matrix[r][k])) {
                *why = "the matrix holds a number that is not finite";
                return false;
            }
    // Must come after the finite test, as a NaN is not <= 0 and would pass this one.
    if (c->matrix[0][0] <= 0.0 || c->matrix[1][1] <= 0.0 || c->matrix[2][2] <= 0.0) {
        *why = "the matrix needs positive focal lengths and a positive [2][2]";
        return false;
    }
    for (double v : c->distortion)
        if (!std::isfinite(v)) {
            *why = "the distortion holds a number that is not finite";
            return false;
        }
    if (c->distortion[3] <= 0.0) {
        *why = "the distortion scale must be positive";
        return false;
    }
    return true;
}

// A quote opens a quoted scalar only where a value begins, not inside a word.
static bool startsValue(const std::string& text, size_t lineStart, size_t at)
{
    while (at > lineStart && text[at - 1] == ' ') at--;
    // Steps back over spaces to what precedes the quote. In K: "a" that is the colon, so a value
    // starts; in it's it is a letter, so the quote is plain text.
    return at == lineStart || std::strchr(":[{,-", text[at - 1]) != nullptr;
}

// Makes one pass, as XML when the first visible character is "<" and as YAML otherwise, and
// returns the greatest depth met; a blank text gives 0.
int arCameraTextNesting(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t\r\n");
    int deepest = 0;
    if (start != std::string::npos && text[start] == '<') {
        int depth = 0;
        for (size_t i = start; i < text.size(); i++) {
            if (text[i] != '<' || i + 1 >= text.size()) continue;
            const char next = text[i + 1];
            if (next == '/') {
                depth = depth > 0 ? depth - 1 : 0;
            } else if (next != '?' && next != '!') {
                const size_t close = text.find('>', i);
                if (close == std::string::npos) break;
                // A tag ending in "/>" opens nothing: <a><b/></a> gives 1.
                if (text[close - 1] != '/') deepest = std::max(deepest, ++depth);
                i = close;
            }
        }
        return deepest;
    }
    std::vector<size_t> indents;  // block levels open above the current line
    // flow and quote last across lines, so the indentation inside a bracket or quoted text that
    // spans lines is not taken for block levels.
    int flow = 0;
    char quote = 0;
    size_t i = 0;
    while (i < text.size()) {
        const size_t end = std::min(text.find('\n', i), text.size());
        size_t p = i;
        if (flow == 0 && quote == 0) {
            while (p < end && text[p] == ' ') p++;
            // A "- " opens one more level on the same line.
            size_t level = p - i;
            int dashes = 0;
            while (p + 1 < end && text[p] == '-' && text[p + 1] == ' ') {
                dashes++;
                p += 2;
                while (p < end && text[p] == ' ') p++;
            }
            // Blank and comment lines leave the levels alone. Otherwise, levels at or right of
            // this line's indent are closed before it is added: after indents 0, 2 and 4, a line
            // at 2 leaves 0 and 2.
            if (p < end && text[p] != '#' && text[p] != '\r') {
                while (!indents.empty() && indents.back() >= level) indents.pop_back();
                indents.push_back(level);
                deepest = std::max(deepest, static_cast<int>(indents.size()) + dashes);
            }
        }
        for (; p < end; p++) {
            const char c = text[p];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if ((c == '"' || c == '\'') && startsValue(text, i, p)) {
                quote = c;
            } else if (c == '#' && (p == i || text[p - 1] == ' ')) {
                break;
            } else if (c == '[' || c == '{') {
                // Brackets count on top of the block levels: K: [[1]] at the left margin gives 1 +
                // 2 = 3.
                deepest = std::max(deepest, static_cast<int>(indents.size()) + ++flow);
            } else if ((c == ']' || c == '}') && flow > 0) {
                flow--;
            }
        }
        i = end + 1;
    }
    return deepest;
}
