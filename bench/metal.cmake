# The stand-in GPU's simulator: its value rate with plain loops and with fibers, and an
# element-wise graph on the GPU backend against the CPU backend.
vk_embed_text(${CMAKE_CURRENT_BINARY_DIR}/metal_sim_kernels_embed.cpp ${CMAKE_CURRENT_SOURCE_DIR}/metal_sim_kernels.metal
              tezo_bench_sim_kernels)
vk_bench(bench_metal_sim SOURCES metal_sim_bench.cpp ${CMAKE_CURRENT_BINARY_DIR}/metal_sim_kernels_embed.cpp LIBS tezo)
# A decoder layer through the scheduler: CPU alone against the stand-in GPU with the CPU.
vk_bench(bench_metal_decoder SOURCES metal_decoder_bench.cpp LIBS tezo)
target_include_directories(bench_metal_decoder PRIVATE ${CMAKE_SOURCE_DIR}/tests)
