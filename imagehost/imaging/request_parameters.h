// The request parameters (format, width, ..., sharpen): each is declared
// once, in request_parameters.cpp's table, with its name, how its value is
// read and bounded into an SImageRequest, how the request prints it into
// its normalised text, and the sentence that refuses a bad value. The
// server reads a client's query through it (requests/image_request.h), the
// key text is printed through it (NormalisedRequest), and a conversion
// worker reads its job's query back through it, so the three can't differ.
//
// Thread-safety: the table is constant; a CParameterReader belongs to one
// thread; the functions keep no state.
#pragma once

#include <bitset>
#include <optional>
#include <string>
#include <string_view>

#include "imagehost/imaging/conversion_request.h"

namespace NImageHost {

// What the reader holds between parameters: what it has read into the
// request so far, and what no request field keeps.
struct SParameterDraft {
  SImageRequest request;
  // dpr, in ten-thousandths: multiplied into width and height once every
  // parameter is read, and then gone.
  std::int32_t pixelRatio = kDecimalOne;
  // fx or fy without gravity means gravity=focus; with another, a refusal.
  bool gravityGiven = false;
  bool focusGiven = false;
};

// Reads one query's parameters, in any order, each at most once, then
// finishes them into one normalised request.
class CParameterReader {
 public:
  // One bit each in the record of what was given.
  static constexpr std::size_t kMaxParameters = 32;

  // value: as the parameter's own text, already decoded from the URL's
  // escapes. False, with a sentence for the client in *error: a name not in
  // the table, one given before, or a value it refuses.
  bool Read(std::string_view name, std::string_view value, std::string* error);

  // The request the parameters read ask for, normalised
  // (request_normalisation.h), its path left empty; none, with *error,
  // where parameters that are each valid don't go together (fx with
  // gravity=north, a width beyond the largest side once dpr multiplies it).
  std::optional<SImageRequest> Finish(std::string* error);

 private:
  SParameterDraft m_draft;
  std::bitset<kMaxParameters> m_given;
};

// A normalised query as NormalisedQuery prints it ("format=png&width=10"),
// read back: split at '&' and '=' with nothing decoded, since no printed
// value holds an escape. None, with *error, for what the server's parser
// would refuse.
std::optional<SImageRequest> ParseNormalisedQuery(std::string_view query, std::string* error);

// request's parameters in the table's order, "format=png&width=10", those
// it doesn't hold left out; empty when it holds none. request is printed as
// it is: normalise it first for its key.
std::string NormalisedQuery(const SImageRequest& request);

}  // namespace NImageHost
