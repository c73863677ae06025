// Boost.URL's compiled part, in exactly this one translation unit of the program.
#include <boost/url/src.hpp>
