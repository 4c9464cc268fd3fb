/* A program built against an installed libvekar: asks for the SP's link state
 * and exchanges one message with the SP's echo app. */
#include <stdio.h>
#include <string.h>

#include <vekar.h>

int main(void) {
  printf("link %s\n", vekar_is_sp_subsystem_link_up() ? "up" : "down");

  vekar_client_info info = {"sp_echo", NULL};
  vekar_client* client = vekar_register_client(&info);
  if (client == NULL) {
    fprintf(stderr, "consumer: cannot register a client on sp_echo\n");
    return 1;
  }
  static const char kRequest[] = "hello from an installed libvekar";
  char resp[VEKAR_MAX_MSG_SIZE];
  int n = vekar_client_send_message_sync(client, kRequest, sizeof(kRequest) - 1, resp, sizeof(resp), 5000);
  int unregistered = vekar_unregister_client(client);
  if (n < 0) {
    fprintf(stderr, "consumer: send: %s\n", strerror(-n));
    return 1;
  }
  printf("echo %.*s\n", n, resp);
  if (unregistered != 0) {
    fprintf(stderr, "consumer: unregister: %d\n", unregistered);
    return 1;
  }
  return 0;
}
