vk_test(tezo_sgemm_test
  SOURCES sgemm_test.cpp
  LIBS tezo
  LABELS tezo)
