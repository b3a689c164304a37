#include "app/entry.hpp"

namespace tolvane {

ServerComponents defaultComponents() {
    ServerComponents components;
    return components;
}

}  // namespace tolvane
