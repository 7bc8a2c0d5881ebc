# The network under the adapter: the filters as data (built everywhere, for their tests), and
# on Windows the filtering platform, IP Helper (addresses, routes, MTU, name servers) and the
# machine's network changes. IP Helper is looked up at run time (Wine lacks much of it), so
# only the filtering engine's client and the registry are linked.
target_sources(tirvo_tunneld_win_plans PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/filter_plan.cpp ${CMAKE_CURRENT_LIST_DIR}/filter_plan.h)
if(WIN32)
    target_sources(tirvo_tunneld_win PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/ip_helper.cpp ${CMAKE_CURRENT_LIST_DIR}/ip_helper.h
        ${CMAKE_CURRENT_LIST_DIR}/network_changes_win.cpp ${CMAKE_CURRENT_LIST_DIR}/network_changes_win.h
        ${CMAKE_CURRENT_LIST_DIR}/wfp_filters.cpp ${CMAKE_CURRENT_LIST_DIR}/wfp_filters.h)
    target_link_libraries(tirvo_tunneld_win PUBLIC fwpuclnt advapi32)
endif()
