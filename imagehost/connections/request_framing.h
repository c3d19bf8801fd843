// Whether a request's body is framed the one way that every reader of the
// same bytes agrees on. A request whose framing a proxy in front could read
// differently (a transfer coding other than a lone final "chunked", both
// Transfer-Encoding and Content-Length, Transfer-Encoding in HTTP/1.0) is
// answered 400 and its connection closed, so that the bytes after its
// header are never taken for the next request.
#pragma once

#include <boost/beast/http/message.hpp>

namespace NImageHost {

bool HasSoundFraming(const boost::beast::http::request_header<>& request);

}  // namespace NImageHost
