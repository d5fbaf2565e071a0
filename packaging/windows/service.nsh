; Service1 through the service control manager's own calls (advapi32 through the System
; plugin), for the installer and the uninstaller: stop it and wait for the stop, start it.
; The functions use $0 to $4 as scratch registers.

!include LogicLib.nsh

!define VELLOMIR_SERVICE "Service1"
!define VELLOMIR_SERVICE_KEY "SYSTEM\CurrentControlSet\Services\${VELLOMIR_SERVICE}"
!define SC_MANAGER_CONNECT 0x0001
; SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP
!define VELLOMIR_SERVICE_ACCESS 0x0034
!define SERVICE_CONTROL_STOP 1
!define SERVICE_STOPPED 1

; Whether the service ran when it was stopped: the installer starts it again afterwards.
Var ServiceWasRunning

!macro VELLOMIR_SERVICE_FUNCTIONS un
  ; Stops the service unless it is stopped or not registered, and waits up to 30 s until it
  ; is (it acts on a stop at its next one-second tick); sets ServiceWasRunning to 1 or 0.
  Function ${un}StopService
    StrCpy $ServiceWasRunning 0
    System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_CONNECT}) p.r0'
    ${If} $0 P<> 0
      System::Call 'advapi32::OpenServiceW(p r0, w "${VELLOMIR_SERVICE}", i ${VELLOMIR_SERVICE_ACCESS}) p.r1'
      ${If} $1 P<> 0
        ; SERVICE_STATUS: seven DWORDs, the second the current state.
        System::Call '*(i 0, i 0, i 0, i 0, i 0, i 0, i 0) p.r2'
        System::Call 'advapi32::QueryServiceStatus(p r1, p r2) i.r3'
        System::Call '*$2(i, i .r4)'
        ${If} $3 <> 0
        ${AndIf} $4 <> ${SERVICE_STOPPED}
          StrCpy $ServiceWasRunning 1
          System::Call 'advapi32::ControlService(p r1, i ${SERVICE_CONTROL_STOP}, p r2) i'
          ${For} $3 1 120
            Sleep 250
            System::Call 'advapi32::QueryServiceStatus(p r1, p r2) i'
            System::Call '*$2(i, i .r4)'
            ${IfThen} $4 = ${SERVICE_STOPPED} ${|} ${Break} ${|}
          ${Next}
        ${EndIf}
        System::Free $2
        System::Call 'advapi32::CloseServiceHandle(p r1)'
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r0)'
    ${EndIf}
  FunctionEnd
!macroend

; Starts the service; a failure is the service's to report, in its log and the event log.
Function StartService
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_CONNECT}) p.r0'
  ${If} $0 P<> 0
    System::Call 'advapi32::OpenServiceW(p r0, w "${VELLOMIR_SERVICE}", i ${VELLOMIR_SERVICE_ACCESS}) p.r1'
    ${If} $1 P<> 0
      System::Call 'advapi32::StartServiceW(p r1, i 0, p 0) i'
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
FunctionEnd

!insertmacro VELLOMIR_SERVICE_FUNCTIONS ""
!insertmacro VELLOMIR_SERVICE_FUNCTIONS "un."
