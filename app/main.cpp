// tarnel: the console driver. The jobs arrive with their own files.
int main() { return 0; }
