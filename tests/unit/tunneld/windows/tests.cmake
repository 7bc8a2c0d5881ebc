# The Windows tunnel service's tests: its plans on every platform, its calls into Windows
# under Wine. Included from tests/unit, so paths are relative to it.
include(${CMAKE_CURRENT_LIST_DIR}/engine.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/network.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/service.cmake OPTIONAL)
