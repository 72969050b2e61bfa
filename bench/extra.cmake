# Benchmark peers linked by the benchmarks that compare against them.
set(KR2_BENCH_PEER_LIBS_bench_inflate_font z deflate)
set(KR2_BENCH_PEER_LIBS_bench_png_icons z png)
foreach(file ${KR2_BENCHES})
  get_filename_component(name ${file} NAME_WE)
  if(DEFINED KR2_BENCH_PEER_LIBS_${name})
    target_link_libraries(${name} PRIVATE ${KR2_BENCH_PEER_LIBS_${name}})
  endif()
endforeach()
