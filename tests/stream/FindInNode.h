#pragma once
// A Find opened inside one node of a lab, for the tests that ask a target in
// another node: it accepts every product and names the host as told.
//
//   ASSERT_TRUE(findlab::withFind(net, 0, "Query Host", [&](Find& find) { ... }));

#include <cstddef>
#include <functional>
#include <string>

#include "stream/Find.h"
#include "tests/lab/NetLab.h"

namespace findlab {

// Runs f with the open Find inside node `node`, then closes it. False when
// the node could not be entered or the Find did not open; f did not run then.
inline bool withFind(const lab::Lab& net, size_t node, const std::string& hostName,
                     const std::function<void(VELANTO::Find&)>& f)
{
    bool opened = false;
    const bool entered = net.run(node, [&] {
        VELANTO::Find::Setting s(hostName);
        s.muchId = 0;
        VELANTO::Find find(s);
        opened = find.open();
        if (opened) f(find);
        find.close();
    });
    return entered && opened;
}

}  // namespace findlab
