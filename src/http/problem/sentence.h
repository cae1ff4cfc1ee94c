#pragma once
// The detail staff read for an error that carries a sentence beside one of the shared error values.
#include <exception>
#include <string>

#include "errors/errors.h"

namespace velmora::http::problem {

// The sentence an error carries after the shared error value it wraps ("booking: config:
// conflict: la stagione è chiusa" gives "la stagione è chiusa"), from the first error of its chain
// that names the value with one; empty when the value came alone, the whole text when nothing in
// the chain names it.
std::string SentenceOf(const std::exception& e, const errors::Sentinel& value);

}  // namespace velmora::http::problem
