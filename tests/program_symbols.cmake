# Checks that the program carries none of runtime_testing.h, and that the stand-ins define all of it.
# CTest runs it: cmake -DNM=<nm> -DPROGRAM=<Tamsel> -DSTAND_INS=<library> -P program_symbols.cmake

# Every function runtime_testing.h declares.
set(seams AttachScriptedLine DetachScriptedLine FeedScriptedLine TakeScriptedLineOutput
          SetScriptedLineResponder StandInSerialDevices RestoreSerialDevices SetPopupHook
          OverrideProjectDir PanelWidget ControlWidget GetCtrlAttribute TriggerMenuCommand)

function(list_symbols file result)
  execute_process(COMMAND ${NM} -C ${file} RESULT_VARIABLE status OUTPUT_VARIABLE symbols
                  ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} -C ${file}: ${error}")
  endif()
  set(${result} "${symbols}" PARENT_SCOPE)
endfunction()

list_symbols(${PROGRAM} program)
list_symbols(${STAND_INS} stand_ins)
# A program without its symbol table would pass whatever it carries.
if(NOT program MATCHES "MessagePopup")
  message(FATAL_ERROR "${PROGRAM} lists no symbols of its own: nothing to check")
endif()
foreach(seam ${seams})
  # The stand-ins defining each name proves that the list is whole and nm's output matched.
  if(NOT stand_ins MATCHES " T ${seam}[[(]")
    message(FATAL_ERROR "${STAND_INS} does not define ${seam}")
  endif()
  string(REGEX MATCHALL "[^\n]*${seam}[^\n]*" found "${program}")
  if(found)
    message(SEND_ERROR "${PROGRAM} carries ${seam}: ${found}")
  endif()
endforeach()
