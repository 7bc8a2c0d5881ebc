# The network under the adapter: the filters as data (built everywhere, for their tests), and
# on Windows the filtering platform, IP Helper (addresses, routes, MTU, name servers) and the
# machine's network changes.
target_sources(tirvo_tunneld_win_plans PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/filter_plan.cpp ${CMAKE_CURRENT_LIST_DIR}/filter_plan.h)
