// The JSON library compiled as part of this program rather than linked from its
// archive: the release build gives each of its functions a section of its own, so the
// few that start-up runs are placed with the rest of the start-up code instead of
// keeping the whole library's pages resident.
#include <boost/json/src.hpp>
