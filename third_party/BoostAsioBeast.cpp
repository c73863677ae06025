// The compiled parts of Boost.Asio (with its SSL layer) and Boost.Beast, in exactly this one translation unit of
// the program: every user is built with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (the
// roridud_boost_asio target carries them), so they compile only the templates they instantiate.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
