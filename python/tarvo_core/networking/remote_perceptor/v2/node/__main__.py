from tarvo_core.networking.remote_perceptor.v2.node import main
main()
