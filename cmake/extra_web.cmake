# URL parser, form codec and UTF-8 helpers (qv_web).
target_link_libraries(qv_web PUBLIC nlohmann_json::nlohmann_json)
