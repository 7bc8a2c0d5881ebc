# Who may reach the service: the pipe's access list everywhere, the pipe itself under Wine.
tirvo_add_test(tst_service_access SOURCES tunneld/windows/tst_service_access.cpp LIBS tirvo_tunneld_win_plans)
