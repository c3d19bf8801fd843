/*
 * Reads a query's parameters into an SImageRequest and prints a request back as its normalised
 * query text, with both directions driven by kParameters. Each table entry holds a parameter's
 * name, reader, printer and refusal sentence. CParameterReader::Read finds a name's entry, records
 * that it was given, and lets the entry's read parse the value into the shared SParameterDraft.
 * Finish then settles what no single parameter can decide alone (focus against gravity, dpr
 * against the sizes) and normalises. NormalisedQuery walks the same table in order, and
 * ParseNormalisedQuery splits that text and feeds it back through the reader, so reading and
 * printing always pass through the same entries.
 */
#include "imagehost/imaging/request_parameters.h"

#include <array>
#include <cstdint>

#include "imagehost/imaging/request_normalisation.h"

namespace NImageHost {
namespace {

// A crop's pixels may name any point of a source the server would decode,
// and a few sources more; sums of two stay far within an int.
constexpr int kMaxCropPixels = 1000000;
// Decimals have at most this many digits before the point: enough for
// every bound below, few enough that no value overflows.
constexpr std::size_t kMaxDecimalDigits = 4;
// And at most this many after it: kDecimalOne's.
constexpr std::size_t kMaxFractionDigits = 4;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool AllDigits(std::string_view text) {
  for (const char c : text) {
    if (!IsDigit(c)) {
      return false;
    }
  }
  return true;
}

// A whole number in [low, high]: digits only, so no sign.
std::optional<int> ParseWhole(std::string_view text, int low, int high) {
  // Nine digits at most keep value * 10 + digit below 2^31 (999999999 fits an int), so the loop
  // below can't overflow before the bound is checked.
  if (text.empty() || text.size() > 9 || !AllDigits(text)) {
    return std::nullopt;
  }
  int value = 0;
  for (const char c : text) {
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// A decimal in [low, high] ten-thousandths: digits, then optionally a
// point and one to four digits. No sign, exponent or bare point, so that a
// value has few spellings, and none a float parser's locale could change.
std::optional<std::int32_t> ParseDecimal(std::string_view text, std::int32_t low,
                                         std::int32_t high) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // A point with nothing before it (".5") or after it ("2.") is refused, and so is a second point,
  // because it lands in fraction, where AllDigits fails.
  if (whole.empty() || whole.size() > kMaxDecimalDigits || !AllDigits(whole) ||
      (point != std::string_view::npos &&
       (fraction.empty() || fraction.size() > kMaxFractionDigits || !AllDigits(fraction)))) {
    return std::nullopt;
  }
  std::int32_t value = 0;
  for (const char c : whole) {
    value = value * 10 + (c - '0');
  }
  // Worked: "2.5" gives 2 * kDecimalOne = 20000; scale then drops by ten for each fraction digit,
  // adding 5 * 1000 for 25000 ten-thousandths. Four whole digits times kDecimalOne stay far within
  // int32.
  std::int32_t scale = kDecimalOne;
  value *= scale;
  for (const char c : fraction) {
    scale /= 10;
    value += (c - '0') * scale;
  }
  if (value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// "0.5", "2", "0.25": no trailing zeros; withPoint keeps one after a whole
// number ("1.0"), for values that would read back as something else
// without it.
void AppendDecimal(std::int32_t value, bool withPoint, std::string* text) {
  *text += std::to_string(value / kDecimalOne);
  std::int32_t fraction = value % kDecimalOne;
  // A whole value prints no point unless withPoint is set: 10000 prints "1", or "1.0" with
  // withPoint.
  if (fraction == 0) {
    if (withPoint) {
      *text += ".0";
    }
    return;
  }
  *text += '.';
  // Digits are written from the tenths down and stop once the remainder is zero, which drops
  // trailing zeros. 2500 prints "0.25", and 500 prints "0.05" with its leading zero kept.
  for (std::int32_t unit = kDecimalOne / 10; fraction != 0; unit /= 10) {
    *text += static_cast<char>('0' + fraction / unit);
    fraction %= unit;
  }
}

// Six hex digits, either case.
std::optional<std::uint32_t> ParseColour(std::string_view text) {
  // Exactly six characters, so no '#' and no short form are taken, and a colour can't exceed
  // 0xFFFFFF.
  if (text.size() != 6) {
    return std::nullopt;
  }
  std::uint32_t colour = 0;
  for (const char c : text) {
    // Setting bit 0x20 lowers an ASCII letter's case, so 'A' to 'F' read the same as 'a' to 'f'.
    // Digits are tested on c before this.
    const char lower = static_cast<char>(c | 0x20);
    const int digit = IsDigit(c) ? c - '0' : lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
    if (digit < 0) {
      return std::nullopt;
    }
    colour = colour * 16 + static_cast<std::uint32_t>(digit);
  }
  return colour;
}

void AppendColour(std::uint32_t colour, std::string* text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Prints six nibbles from the highest, leading zeros included and always in lowercase, so every
  // spelling the parser accepts for one colour prints the same.
  for (int shift = 20; shift >= 0; shift -= 4) {
    *text += kHex[(colour >> shift) & 0xF];
  }
}

// One value of an enumeration and its parameter text.
template <typename E>
struct SNamed {
  E value;
  std::string_view name;
};

template <typename E, std::size_t N>
std::optional<E> ValueNamed(const std::array<SNamed<E>, N>& names, std::string_view text) {
  // An unknown text yields none, and the parameter's read turns that into a refusal.
  for (const SNamed<E>& entry : names) {
    if (entry.name == text) {
      return entry.value;
    }
  }
  return std::nullopt;
}

template <typename E, std::size_t N>
std::string_view NameOf(const std::array<SNamed<E>, N>& names, E value) {
  // Returns empty for a value that has no entry; the flip printer tests for EFlip::kNone before
  // calling this.
  for (const SNamed<E>& entry : names) {
    if (entry.value == value) {
      return entry.name;
    }
  }
  return {};
}

constexpr std::array<SNamed<EFit>, 4> kFits{{{EFit::kCover, "cover"},
                                             {EFit::kContain, "contain"},
                                             {EFit::kFill, "fill"},
                                             {EFit::kPad, "pad"}}};

// kCentre's text is "center". The gravity printer omits kCentre, so gravity=center and no gravity
// at all give the same key.
constexpr std::array<SNamed<EGravity>, 11> kGravities{{{EGravity::kCentre, "center"},
                                                       {EGravity::kNorth, "north"},
                                                       {EGravity::kNorthEast, "northeast"},
                                                       {EGravity::kEast, "east"},
                                                       {EGravity::kSouthEast, "southeast"},
                                                       {EGravity::kSouth, "south"},
                                                       {EGravity::kSouthWest, "southwest"},
                                                       {EGravity::kWest, "west"},
                                                       {EGravity::kNorthWest, "northwest"},
                                                       {EGravity::kSmart, "smart"},
                                                       {EGravity::kFocus, "focus"}}};

constexpr std::array<SNamed<EFlip>, 3> kFlips{
    {{EFlip::kHorizontal, "h"}, {EFlip::kVertical, "v"}, {EFlip::kBoth, "hv"}}};

constexpr std::array<int, 4> kRotations{0, 90, 180, 270};

// A crop edge: a whole number is pixels, a decimal with a point a fraction
// of the side.
std::optional<SCropEdge> ParseCropEdge(std::string_view text) {
  // The point alone picks the kind: "1" is one pixel, while "1.0" is the whole side. This is why
  // crop edges print with withPoint.
  if (text.find('.') != std::string_view::npos) {
    const std::optional<std::int32_t> fraction = ParseDecimal(text, 0, kDecimalOne);
    return fraction ? std::optional<SCropEdge>(SCropEdge{*fraction, true}) : std::nullopt;
  }
  const std::optional<int> pixels = ParseWhole(text, 0, kMaxCropPixels);
  return pixels ? std::optional<SCropEdge>(SCropEdge{*pixels, false}) : std::nullopt;
}

// An origin and a length along one side: the length above 0, and together
// within the side where both are fractions of it.
bool CropSpanFits(const SCropEdge& origin, const SCropEdge& length) {
  // Two fractions must end within the side: 0.25 and 0.75 sum to exactly kDecimalOne and pass,
  // while 0.5 and 0.6 fail. Where either edge is in pixels, only the length above zero is checked
  // here.
  return length.value > 0 &&
         (!origin.fraction || !length.fraction || origin.value + length.value <= kDecimalOne);
}

// "x,y,w,h".
std::optional<SCropRegion> ParseCrop(std::string_view text) {
  std::array<SCropEdge, 4> edges{};
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const std::size_t comma = text.find(',');
    // Each of the first three pieces must end at a comma and the fourth must not. "1,2,3" fails at
    // the third piece and "1,2,3,4,5" at the fourth; an empty piece fails in ParseCropEdge.
    if ((comma == std::string_view::npos) != (i + 1 == edges.size())) {
      return std::nullopt;
    }
    const std::optional<SCropEdge> edge = ParseCropEdge(text.substr(0, comma));
    if (!edge) {
      return std::nullopt;
    }
    edges[i] = *edge;
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  const SCropRegion crop{edges[0], edges[1], edges[2], edges[3]};
  if (!CropSpanFits(crop.x, crop.width) || !CropSpanFits(crop.y, crop.height)) {
    return std::nullopt;
  }
  return crop;
}

void AppendCropEdge(const SCropEdge& edge, std::string* text) {
  if (edge.fraction) {
    AppendDecimal(edge.value, true, text);
  } else {
    *text += std::to_string(edge.value);
  }
}

template <typename T>
bool Store(std::optional<T> value, std::optional<T>* field) {
  *field = value;
  return value.has_value();
}

template <typename T>
bool Store(std::optional<T> value, T* field) {
  // A plain field keeps its earlier value when the text is refused.
  if (value) {
    *field = *value;
  }
  return value.has_value();
}

bool AppendWhole(std::optional<int> value, std::string* text) {
  if (value) {
    *text += std::to_string(*value);
  }
  return value.has_value();
}

// One parameter. Its read is given the value's text, at most once per
// request, and refuses it by returning false; its print appends the value
// the request holds, or returns false, appending nothing, when the request
// doesn't hold one.
struct SParameter {
  std::string_view name;
  // read and print are plain function pointers. The table's captureless lambdas convert to them,
  // which lets kParameters be constexpr.
  bool (*read)(std::string_view value, SParameterDraft* draft);
  bool (*print)(const SImageRequest& request, std::string* text);
  // What a value may be: the refusal is "<name> must be <accepted>".
  std::string_view accepted;
};

// The refusal sentences spell these bounds out as text, so changing a constant breaks the build
// until its sentence is changed with it.
static_assert(kMaxRequestedSide == 16384, "width's, height's and dpr's sentences name the bound");
static_assert(kMaxCropPixels == 1000000, "crop's sentence names the bound");

// In the key's order. The first five are the key's since before the rest
// came: appended after them, the others leave the keys of requests without
// them as they were, and so the module's cached entries and snapshots.
constexpr std::array<SParameter, 17> kParameters{{
    {"format",
     [](std::string_view value, SParameterDraft* draft) {
       return Store(FormatNamed(value), &draft->request.format);
     },
     [](const SImageRequest& request, std::string* text) {
       if (request.format) {
         *text += FormatName(*request.format);
       }
       return request.format.has_value();
     },
     "one of png, jpeg, gif, bmp, tiff, webp, avif, json, auto"},
    {"width",
     [](std::string_view value, SParameterDraft* draft) {
       return Store(ParseWhole(value, 1, kMaxRequestedSide), &draft->request.width);
     },
     [](const SImageRequest& request, std::string* text) {
       return AppendWhole(request.width, text);
     },
     "a whole number from 1 to 16384"},
    {"height",
     [](std::string_view value, SParameterDraft* draft) {
       return Store(ParseWhole(value, 1, kMaxRequestedSide), &draft->request.height);
     },
     [](const SImageRequest& request, std::string* text) {
       return AppendWhole(request.height, text);
     },
     "a whole number from 1 to 16384"},
    {"quality",
     [](std::string_view value, SParameterDraft* draft) {
       return Store(ParseWhole(value, 1, 100), &draft->request.quality);
     },
     [](const SImageRequest& request, std::string* text) {
       return AppendWhole(request.quality, text);
     },
     "a whole number from 1 to 100"},
    {"background",
     [](std::string_view value, SParameterDraft* draft) {
       return Store(ParseColour(value), &draft->request.background);
     },
     [](const SImageRequest& request, std::string* text) {
       if (request.background) {
         AppendColour(*request.background, text);
       }
       return request.background.has_value();
     },
     "a colour as six hex digits, RRGGBB"},
    {"fit",
     [](std::string_view value, SParameterDraft* draft) {
       return Store(ValueNamed(kFits, value), &draft->request.fit);
     },
     [](const SImageRequest& request, std::string* text) {
       if (request.fit) {
         *text += NameOf(kFits, *request.fit);
       }
       return request.fit.has_value();
     },
     "one of cover, contain, fill, pad"},
    {"gravity",
     [](std::string_view value, SParameterDraft* draft) {
       // gravityGiven is set before the value is checked; a refused value ends the query anyway,
       // since Read returns false.
       draft->gravityGiven = true;
       return Store(ValueNamed(kGravities, value), &draft->request.gravity);
     },
     [](const SImageRequest& request, std::string* text) {
       if (request.gravity != EGravity::kCentre) {
         *text += NameOf(kGravities, request.gravity);
       }
       return request.gravity != EGravity::kCentre;
     },
     "one of center, north, northeast, east, southeast, south, southwest, west, northwest, "
     "smart, focus"},
    // The focus is printed whole, both coordinates, with gravity=focus.
    {"fx",
     [](std::string_view value, SParameterDraft* draft) {
       // Either coordinate alone marks the focus as given; the other keeps whatever the draft's
       // request already held.
       draft->focusGiven = true;
       return Store(ParseDecimal(value, 0, kDecimalOne), &draft->request.focusX);
     },
     [](const SImageRequest& request, std::string* text) {
       // Both coordinates print whenever gravity is kFocus, including one that was never given.
       // Without a point, "1" still reads back as a decimal, since ParseDecimal accepts plain
       // digits.
       if (request.gravity == EGravity::kFocus) {
         AppendDecimal(request.focusX, false, text);
       }
       return request.gravity == EGravity::kFocus;
     },
     "a decimal from 0 to 1, with at most 4 digits after the point"},
    {"fy",
     [](std::string_view value, SParameterDraft* draft) {
       draft->focusGiven = true;
       return Store(ParseDecimal(value, 0, kDecimalOne), &draft->request.focusY);
     },
     [](const SImageRequest& request, std::string* text) {
       if (request.gravity == EGravity::kFocus) {
         AppendDecimal(request.focusY, false, text);
       }
       return request.gravity == EGravity::kFocus;
     },
     "a decimal from 0 to 1, with at most 4 digits after the point"},
    // Multiplied into width and height when the request is finished: the
    // key holds the sizes it made, so it prints nothing.
    {"dpr",
     [](std::string_view value, SParameterDraft* draft) {
       // The value is kept in the draft, apart from the request, and never reaches the key. A key
       // read back therefore multiplies by the default of one, and its sizes stay as printed.
       return Store(ParseDecimal(value, kDecimalOne, 4 * kDecimalOne), &draft->pixelRatio);
     },
     [](const SImageRequest&, std::string*) { return false; },
     "a decimal from 1 to 4, with at most 4 digits after the point"},
    {"enlarge",
     [](std::string_view value, SParameterDraft* draft) {
       // Only 0 and 1 parse, though "01" passes as well, being all digits and within range.
       const std::optional<int> enlarge = ParseWhole(value, 0, 1);
       if (enlarge) {
         draft->request.enlarge = *enlarge == 1;
       }
       return enlarge.has_value();
     },
     [](const SImageRequest& request, std::string* text) {
       // Only false is printed, as enlarge=0; true prints nothing.
       if (!request.enlarge) {
         *text += '0';
       }
       return !request.enlarge;
     },
     "0 or 1"},
    {"crop",
     [](std::string_view value, SParameterDraft* draft) {
       return Store(ParseCrop(value), &draft->request.crop);
     },
     [](const SImageRequest& request, std::string* text) {
       if (request.crop) {
         AppendCropEdge(request.crop->x, text);
         *text += ',';
         AppendCropEdge(request.crop->y, text);
         *text += ',';
         AppendCropEdge(request.crop->width, text);
         *text += ',';
         AppendCropEdge(request.crop->height, text);
       }
       return request.crop.has_value();
     },
     "x,y,w,h: each a whole number of pixels up to 1000000 or a fraction of the side from 0 "
     "to 1 with a point (0.25, 1.0); w and h above 0, and x+w and y+h at most 1 as fractions"},
    {"trim",
     [](std::string_view value, SParameterDraft* draft) {
       return Store(ParseWhole(value, 0, 255), &draft->request.trim);
     },
     [](const SImageRequest& request, std::string* text) {
       return AppendWhole(request.trim, text);
     },
     "a whole number from 0 to 255"},
    {"rotate",
     [](std::string_view value, SParameterDraft* draft) {
       // Degrees are parsed whole, then matched against kRotations. 45 parses but matches nothing
       // and is refused, and an unparsable value is none, which equals no rotation.
       const std::optional<int> degrees = ParseWhole(value, 0, 270);
       for (const int rotation : kRotations) {
         if (degrees == rotation) {
           draft->request.rotate = rotation;
           return true;
         }
       }
       return false;
     },
     [](const SImageRequest& request, std::string* text) {
       // The && skips AppendWhole for 0, so no rotation prints nothing.
       return request.rotate != 0 && AppendWhole(request.rotate, text);
     },
     "one of 0, 90, 180, 270"},
    {"flip",
     [](std::string_view value, SParameterDraft* draft) {
       return Store(ValueNamed(kFlips, value), &draft->request.flip);
     },
     [](const SImageRequest& request, std::string* text) {
       if (request.flip != EFlip::kNone) {
         *text += NameOf(kFlips, request.flip);
       }
       return request.flip != EFlip::kNone;
     },
     "one of h, v, hv"},
    {"blur",
     [](std::string_view value, SParameterDraft* draft) {
       // A lower bound of 0.3 means a read never stores 0, which leaves 0 free to mean no blur;
       // the printer omits it. Sharpen follows the same rule.
       return Store(ParseDecimal(value, 3 * kDecimalOne / 10, 100 * kDecimalOne),
                    &draft->request.blur);
     },
     [](const SImageRequest& request, std::string* text) {
       if (request.blur != 0) {
         AppendDecimal(request.blur, false, text);
       }
       return request.blur != 0;
     },
     "a sigma in pixels, a decimal from 0.3 to 100"},
    {"sharpen",
     [](std::string_view value, SParameterDraft* draft) {
       return Store(ParseDecimal(value, 3 * kDecimalOne / 10, 10 * kDecimalOne),
                    &draft->request.sharpen);
     },
     [](const SImageRequest& request, std::string* text) {
       if (request.sharpen != 0) {
         AppendDecimal(request.sharpen, false, text);
       }
       return request.sharpen != 0;
     },
     "a sigma in pixels, a decimal from 0.3 to 10"},
}};

// m_given is indexed by table position, so the table can't outgrow its bits.
static_assert(kParameters.size() <= CParameterReader::kMaxParameters,
              "the reader keeps one bit per parameter");

// dpr times one side, to the nearest pixel.
std::int64_t Multiplied(int side, std::int32_t pixelRatio) {
  // Adding half of kDecimalOne before dividing rounds halves up: width 333 at dpr 1.5 gives 333 *
  // 15000 + 5000 = 5000000, which is 500 pixels. The int64 product leaves room for any side and
  // ratio.
  return (static_cast<std::int64_t>(side) * pixelRatio + kDecimalOne / 2) / kDecimalOne;
}

// The parameters' names in the table's order, for the sentence that
// refuses an unknown one: "format, width, ...".
const std::string& KnownParameterNames() {
  // Built once, on first use, from the table itself, so the list always matches the names, dpr
  // included. C++ runs a function-local static's initialiser only once, even across threads.
  static const std::string names = [] {
    std::string text;
    for (const SParameter& parameter : kParameters) {
      text += text.empty() ? "" : ", ";
      text += parameter.name;
    }
    return text;
  }();
  return names;
}

}  // namespace

bool CParameterReader::Read(std::string_view name, std::string_view value, std::string* error) {
  for (std::size_t i = 0; i < kParameters.size(); ++i) {
    const SParameter& parameter = kParameters[i];
    if (parameter.name != name) {
      continue;
    }
    // A value that normalising will drop still counts against a repeat.
    if (m_given[i]) {
      *error = "parameter '" + std::string(name) + "' is given twice";
      return false;
    }
    // The bit is set before the value is read, so a refused value also counts as given.
    m_given[i] = true;
    if (!parameter.read(value, &m_draft)) {
      *error = std::string(name) + " must be " + std::string(parameter.accepted);
      return false;
    }
    return true;
  }
  *error = "unknown parameter '" + std::string(name.substr(0, 64)) + "'; known are " +
           KnownParameterNames();
  // The unknown name is cut to 64 characters, so the sentence stays bounded whatever length the
  // client sends.
  return false;
}

std::optional<SImageRequest> CParameterReader::Finish(std::string* error) {
  // Finish works on a copy; the draft and m_given are left as they were.
  SImageRequest request = m_draft.request;
  // fx or fy without a gravity turns gravity into kFocus. With gravity=focus they pass; with any
  // other given gravity, center included, they are refused.
  if (m_draft.focusGiven) {
    if (!m_draft.gravityGiven) {
      request.gravity = EGravity::kFocus;
    } else if (request.gravity != EGravity::kFocus) {
      *error = "fx and fy are the point of gravity=focus: they can't go with another gravity";
      return std::nullopt;
    }
  }
  // Each side that is present is multiplied by dpr and checked; an absent side stays absent, so
  // dpr without width or height changes nothing.
  for (std::optional<int>* side : {&request.width, &request.height}) {
    if (!*side) {
      continue;
    }
    const std::int64_t multiplied = Multiplied(**side, m_draft.pixelRatio);
    if (multiplied > kMaxRequestedSide) {
      *error = "dpr must keep width and height at most 16384 once it multiplies them";
      return std::nullopt;
    }
    **side = static_cast<int>(multiplied);
  }
  // Normalising comes last, so it sees the final sizes and gravity.
  NormaliseRequest(&request);
  return request;
}

std::optional<SImageRequest> ParseNormalisedQuery(std::string_view query, std::string* error) {
  CParameterReader reader;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as from "a=1&&b=2" or a trailing '&', are skipped.
    if (pair.empty()) {
      continue;
    }
    // Only the first '=' splits the pair, so a value may contain more of them. A pair with no '='
    // becomes a name with an empty value.
    const std::size_t equals = pair.find('=');
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    if (!reader.Read(pair.substr(0, equals), value, error)) {
      return std::nullopt;
    }
  }
  // The same combination checks and normalising as the server's reading apply here.
  return reader.Finish(error);
}

std::string NormalisedQuery(const SImageRequest& request) {
  std::string text;
  for (const SParameter& parameter : kParameters) {
    // mark is taken before the '&', so resizing to it when print declines removes both the
    // separator and "name=". A request holding only format png and width 10 gives
    // "format=png&width=10".
    const std::size_t mark = text.size();
    // A '&' goes in only after earlier text, so nothing leads the query, and a request holding no
    // parameters prints the empty string.
    if (mark != 0) {
      text += '&';
    }
    text += parameter.name;
    text += '=';
    if (!parameter.print(request, &text)) {
      text.resize(mark);
    }
  }
  return text;
}

}  // namespace NImageHost
