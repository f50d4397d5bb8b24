// Boost.URL's compiled part for the windows flavour, which uses Boost header-only:
// this must be the only translation unit that includes the single-source header.
#include <boost/url/src.hpp>
