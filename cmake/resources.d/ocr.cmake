# OCR model: Tesseract's English LSTM model, copied into assets/ocr and embedded.
set(TESSDATA_FILE /usr/share/tesseract-ocr/5/tessdata/eng.traineddata)
set(OCR_DST ${CMAKE_CURRENT_SOURCE_DIR}/assets/ocr/eng.traineddata)
if(NOT EXISTS ${OCR_DST})
  file(COPY ${TESSDATA_FILE} DESTINATION ${CMAKE_CURRENT_SOURCE_DIR}/assets/ocr)
endif()
velnor_add_resource("ocr/eng.traineddata" ${OCR_DST})
