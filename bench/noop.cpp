// A program that does nothing: the cost of starting a process, built like the tool.
int main() {
  return 0;
}
